// The update commands in a program that plays the app: installed as 0.0.2, it installs 0.0.3
// over itself, ends, and 0.0.3 starts from the same path.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "apps/ui/shell/update_tests/support/update_rig.hpp"

namespace {

namespace fs = std::filesystem;
using ombrafell_app_test::Release;
using ombrafell_app_test::snapshot;
using ombrafell_app_test::write_with_mode;
using ombrafell_test::read_file;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A started program whose output lines are read as they come; the program it starts in its
// place writes into the same pipes.
class Probe {
public:
    Probe(const fs::path& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        auto child = ombrafell_test::spawn_with_pipes(program.string(), args, env);
        pid_ = child.pid;
        ::close(child.in);
        out_ = child.out;
        err_ = child.err;
    }
    ~Probe() {
        for (pid_t pid : {pid_, restarted_}) {
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    // Reads until a line satisfies `want` or both pipes end; whether one did.
    bool read_until(const std::function<bool(const Json&)>& want) {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < deadline && (out_ >= 0 || err_ >= 0)) {
            for (; parsed_ < lines_.size(); ++parsed_) {
                if (want && want(lines_[parsed_])) {
                    ++parsed_;
                    return true;
                }
            }
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0) continue;
                int& fd = i == 0 ? out_ : err_;
                char buffer[65536];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fd);
                    fd = -1;
                } else if (i == 0) {
                    take(std::string_view(buffer, static_cast<std::size_t>(n)));
                } else {
                    err_text_.append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        for (; parsed_ < lines_.size(); ++parsed_) {
            if (want && want(lines_[parsed_])) return ++parsed_, true;
        }
        return false;
    }

    // Reads to the end, then reaps the program and the one that took its place.
    int finish() {
        read_until(nullptr);
        int status = -1;
        ::waitpid(pid_, &status, 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        if (restarted_ > 0) {
            // This test process is the orphan's reaper.
            ::waitpid(restarted_, &status, 0);
            restarted_ = -1;
        }
        return code;
    }

    const std::vector<Json>& lines() const { return lines_; }
    const std::string& err() const { return err_text_; }

private:
    void take(std::string_view bytes) {
        partial_ += bytes;
        std::size_t end;
        while ((end = partial_.find('\n')) != std::string::npos) {
            Json line = Json::parse(partial_.substr(0, end), nullptr, false);
            partial_.erase(0, end + 1);
            if (line.contains("version") && line["version"] != "0.0.2") restarted_ = line["pid"].get<pid_t>();
            lines_.push_back(std::move(line));
        }
    }

    pid_t pid_ = -1;
    pid_t restarted_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string partial_;
    std::string err_text_;
    std::vector<Json> lines_;
    std::size_t parsed_ = 0;
};

Json answer(const std::vector<Json>& lines, std::string_view command, std::size_t nth = 0) {
    for (const auto& line : lines) {
        if (line.value("command", "") == command && nth-- == 0) return line;
    }
    return nullptr;
}

class UpdateRestart : public ::testing::Test {
protected:
    void SetUp() override {
        // The program started in the probe's place outlives the probe: it becomes this
        // process's child then, so the test can reap it.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        install_ = rig_.folder("install");
        fs::copy_file(OMBRAFELL_UPDATE_PROBE_OLD, install_ / "ombrafell-app");
        write_with_mode(install_ / "data.txt", "old data", 0644);
        write_with_mode(install_ / "sub" / "keep.txt", "kept", 0600);
        new_program_ = read_file(OMBRAFELL_UPDATE_PROBE_NEW);
        release_ = rig_.publish_package("pkg.zip", {{"ombrafell-app", new_program_, 0100755, false, true},
                                                    {"data.txt", "new data", 0100644},
                                                    {"new/extra.txt", "extra", 0100644}});
        env_ = {{"XDG_DATA_HOME", rig_.folder("data").string()}, {"PATH", "/usr/bin:/bin"}};
    }

    std::vector<std::string> args(const std::string& manifest) const {
        return {"--manifest", manifest, "--key", rig_.public_key(), "--ca", rig_.ca_file()};
    }

    // The 0.0.2 probe's run, then the 0.0.3 probe's in its place, and the files left.
    void expect_installed_and_restarted(Probe& probe) {
        ASSERT_EQ(probe.finish(), 0) << probe.err();
        const auto& lines = probe.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front()["version"], "0.0.2");
        EXPECT_EQ(answer(lines, "update_check")["text"],
                  R"({"enabled":true,"current":"0.0.2","available":{"version":"0.0.3","date":"2026-12-01",)"
                  R"("hasNotes":false,"size":)" + std::to_string(release_.size) + "}}");
        EXPECT_EQ(answer(lines, "update_install")["text"], "null");
        EXPECT_NE(probe.err().find("update installed; restarting version=0.0.3"), std::string::npos) << probe.err();

        std::uint64_t last = 0;
        std::size_t events = 0;
        for (const auto& line : lines) {
            if (!line.contains("event")) continue;
            ++events;
            EXPECT_EQ(line["event"], "update-progress");
            EXPECT_EQ(line["payload"]["total"], release_.size);
            EXPECT_GT(line["payload"]["done"].get<std::uint64_t>(), last);
            last = line["payload"]["done"];
        }
        EXPECT_GE(events, 2u);
        EXPECT_EQ(last, release_.size);

        // The program at the same path is 0.0.3 now: it started, found itself up to date and ended.
        auto started = std::find_if(lines.begin(), lines.end(),
                                    [](const Json& l) { return l.contains("version") && l["version"] == "0.0.3"; });
        ASSERT_NE(started, lines.end());
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Json& l) { return l.contains("exit"); }));
        EXPECT_EQ(answer(lines, "update_check", 1)["text"], R"({"enabled":true,"current":"0.0.3","available":null})");
        EXPECT_EQ(answer(lines, "update_install", 1)["text"],
                  R"({"code":"internal","message":"no update to install; check again"})");

        // The package's files byte for byte with their modes, the rest as it was, no backups,
        // and nothing left of the download but the lock file.
        EXPECT_EQ(snapshot(install_), (std::map<std::string, std::string>{
                                          {"data.txt", "file 420 new data"},
                                          {"new", "folder"},
                                          {"new/extra.txt", "file 420 extra"},
                                          {"ombrafell-app", "file 493 " + new_program_},
                                          {"sub", "folder"},
                                          {"sub/keep.txt", "file 384 kept"}}));
        EXPECT_EQ(snapshot(rig_.folder("data") / "Ombrafell" / "updates"),
                  (std::map<std::string, std::string>{{"install.lock", "file 384 "}}));
    }

    // Installs from the manifest with the probe killed at `where` ("INDEX:STEP"), then starts
    // the program at the same path again: that start's run, once it has rolled the files back
    // to exactly the old ones. `more` goes to the killed probe's arguments as well.
    ombrafell_test::ProcessResult kill_and_start_again(const std::string& manifest, const std::string& where,
                                                       const std::map<std::string, std::string>& original,
                                                       const std::vector<std::string>& more = {}) {
        auto arguments = args(manifest);
        arguments.insert(arguments.end(), {"--kill-at", where});
        arguments.insert(arguments.end(), more.begin(), more.end());
        Probe killed(install_ / "ombrafell-app", arguments, env_);
        EXPECT_EQ(killed.finish(), -1) << killed.err();  // ended by the signal
        EXPECT_TRUE(fs::exists(install_ / ".update-under-way"));

        auto next = ombrafell_test::run_process((install_ / "ombrafell-app").string(), {},
                                                {env_, {}, {}, std::chrono::seconds(60)});
        EXPECT_EQ(next.exit_status, 0) << next.err;
        EXPECT_NE(next.err.find("the interrupted update was rolled back"), std::string::npos) << next.err;
        auto now = snapshot(install_);
        now.erase("new");  // a folder made for a new file stays, empty
        EXPECT_EQ(now, original);
        return next;
    }

    ombrafell_app_test::UpdateRig rig_;
    fs::path install_;
    std::string new_program_;
    Release release_;
    std::map<std::string, std::string> env_;
};

// A good update installs and restarts; a second app process that tries to install meanwhile
// is refused at once.
TEST_F(UpdateRestart, GoodUpdateReplacesTheRunningProgramWhileASecondAppIsRefused) {
    Release held = release_;
    held.url = rig_.server().url("/held/pkg.zip?part=" + std::to_string(release_.size / 2));
    const std::string manifest = rig_.publish(held);
    Probe first(install_ / "ombrafell-app", args(manifest), env_);
    ASSERT_TRUE(first.read_until([](const Json& l) { return l.contains("event"); })) << first.err();

    // The same program started again while the first one downloads.
    auto second = ombrafell_test::run_process((install_ / "ombrafell-app").string(), args(manifest),
                                              {env_, {}, {}, std::chrono::seconds(60)});
    EXPECT_EQ(second.exit_status, 0) << second.err;
    std::vector<Json> lines;
    std::istringstream out(second.out);
    for (std::string line; std::getline(out, line);) lines.push_back(Json::parse(line, nullptr, false));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["version"], "0.0.2");
    EXPECT_EQ(answer(lines, "update_install")["text"],
              R"({"code":"internal","message":"an update is already being installed"})");

    rig_.put("release-pkg.zip", "");
    expect_installed_and_restarted(first);
}

// An installation killed while it replaces the files: the next start puts back the old ones,
// wherever the replacement stopped.
TEST_F(UpdateRestart, AnInstallationKilledWhileItReplacesTheFilesIsRolledBackAtTheNextStart) {
    // In the package's order: a changed file, a new file in a new folder, a changed file in a
    // folder. The program stays, so that the next start is the same program.
    const std::string manifest = rig_.publish(rig_.publish_package(
        "files.zip",
        {{"data.txt", "new data", 0100644}, {"new/extra.txt", "extra", 0100644}, {"sub/keep.txt", "new", 0100600}}));
    const auto original = snapshot(install_);
    std::vector<std::string> cuts;
    for (const char* index : {"0", "1", "2"}) {
        for (const char* step : {":backed-up", ":replaced"}) cuts.push_back(std::string(index) + step);
    }
    for (const auto& where : cuts) {
        SCOPED_TRACE(where);
        kill_and_start_again(manifest, where, original);
    }
}

// Whether the install folder's file system makes the hard links the backups ask for.
struct LinkCase {
    const char* name;
    bool links;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class UpdateRestartBackups : public UpdateRestart, public ::testing::WithParamInterface<LinkCase> {};

// The program itself in the package, the installation killed at every step of every file: the
// next start always runs, puts back the old files, and what runs on is the old program, the
// one on disk again, even when the start was the new one's. Where the file system has no hard
// links, the backups are copies: a backup copy killed half made is no backup to put back, and
// the program put back from its copy is another file than the one that started, so it starts
// in that one's place.
TEST_P(UpdateRestartBackups, AnInstallationOfTheProgramKilledAnywhereStartsAgainAsTheOldVersion) {
    const bool links = GetParam().links;
    // In the package's order: a changed file, a new file in a new folder, the program, a changed
    // file in a folder.
    const std::string manifest = rig_.publish(rig_.publish_package("all.zip", {{"data.txt", "new data", 0100644},
                                                                               {"new/extra.txt", "extra", 0100644},
                                                                               {"ombrafell-app", new_program_, 0100755},
                                                                               {"sub/keep.txt", "new", 0100600}}));
    const auto original = snapshot(install_);
    const std::vector<std::string> more =
        links ? std::vector<std::string>{} : std::vector<std::string>{"--refuse-links", std::to_string(EPERM)};
    for (const char* index : {"0", "1", "2", "3"}) {
        for (const char* step : {":copying-backup", ":backed-up", ":written", ":replaced"}) {
            const std::string where = std::string(index) + step;
            // A copy is begun only for a file that was there, where there are no hard links.
            if (where.ends_with(":copying-backup") && (links || where == "1:copying-backup")) continue;
            SCOPED_TRACE(where);
            const auto next = kill_and_start_again(manifest, where, original, more);
            const Json first = Json::parse(next.out.substr(0, next.out.find('\n')), nullptr, false);
            EXPECT_EQ(first.value("version", ""), "0.0.2") << next.out;
            // Once the program was replaced, the start was the new one's, which gave way; once its
            // backup was a whole copy, the program put back is that copy.
            const bool program_replaced = where == "2:replaced" || where.starts_with("3:");
            const bool program_copied = !links && (where == "2:backed-up" || where == "2:written");
            EXPECT_EQ(next.err.find("the restored program starts in this one's place") != std::string::npos,
                      program_replaced || program_copied)
                << next.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, UpdateRestartBackups,
                         ::testing::Values(LinkCase{"HardLinks", true}, LinkCase{"NoHardLinks", false}));

}  // namespace
