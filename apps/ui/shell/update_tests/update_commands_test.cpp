/*
 * Drives the update commands end to end through a Dispatcher. Each test gets an HTTPS test server,
 * an install folder holding three original files, a ShellDouble with a main window, and an
 * updates::Context pointing at all of them. `call` sends a command and waits for its reply through
 * a promise. A successful install is seen as one shell exit plus the fake program, restarted with
 * the marker path, writing that marker. The tests cover check results and the global FOUND state,
 * progress events, backups and their later clean-up, failing packages leaving the installation
 * untouched, the install lock, restart failures, and opening release notes. They end with plain
 * unit tests of ProgressThrottle and clean_up_last_update.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <nlohmann/json.hpp>

#include "apps/ui/shell/tests/support/shell_double.hpp"
#include "apps/ui/shell/update_tests/support/update_rig.hpp"
#include "apps/ui/shell/updates.hpp"
#include "stream/log.hpp"
#include "stream/tests/support/eventually.hpp"

namespace {

namespace fs = std::filesystem;
namespace updates = ombrafell_app::updates;
namespace log = ombrafell_stream::logging;
using ombrafell_app::shell::Reply;
using ombrafell_app_test::random_bytes;
using ombrafell_app_test::Release;
using ombrafell_app_test::snapshot;
using ombrafell_app_test::write_with_mode;
using ombrafell_test::eventually;
using ombrafell_test::read_file;
using ombrafell_test::write_file;
using ombrafell_test::ZipEntry;
using Kind = Reply::Kind;
using Json = nlohmann::json;

// The program the tests install over: a script that, started again, writes its arguments
// into the file its first argument names.
const std::string old_program = "#!/bin/sh\necho 0.0.2\n";
// `$*` joins all arguments with spaces and `$1` names the output file. With the marker path as the
// only argument, the marker ends up containing its own path, which the good-update test checks.
const std::string new_program = "#!/bin/sh\nprintf '%s' \"$*\" > \"$1\"\n";

// The message a second install gets while the first still holds the lock.
const std::string updating = "an update is already being installed";

// Keys are code, then message, matching the byte order of UiError's JSON so whole replies can be
// compared.
Reply error_reply(std::string_view code, std::string_view message) {
    return Reply{Kind::error, nlohmann::ordered_json{{"code", code}, {"message", message}}.dump()};
}

class UpdateCommands : public ::testing::Test {
protected:
    // LOCALAPPDATA is removed and XDG_DATA_HOME points at the rig's data folder, so the update
    // work folder resolves under this test's temporary folder (see work()).
    void SetUp() override {
        ::unsetenv("LOCALAPPDATA");
        ::setenv("XDG_DATA_HOME", rig_.folder("data").c_str(), 1);
        // FOUND is process-wide, so it is cleared here; otherwise an update found by an earlier
        // test would leak into this one.
        updates::FOUND.replace(std::nullopt);
        install_ = rig_.folder("install");
        write_with_mode(install_ / "ombrafell-app", old_program, 0755);
        write_with_mode(install_ / "data.txt", "old data", 0644);
        write_with_mode(install_ / "sub" / "keep.txt", "kept", 0600);
        // The baseline every failing case compares against: the installation must end exactly like
        // this.
        original_ = snapshot(install_);
        marker_ = rig_.folder("marks") / "restarted";
        context_ = std::make_shared<updates::Context>();
        // The manifest address stays empty until use() publishes one. The current version is
        // "0.0.2", one below the rig's default release version.
        context_->source = {"", rig_.public_key(), "0.0.2", std::string(updates::platform_key), {}};
        // The client trusts the rig's CA, which lets it talk HTTPS to the test server.
        context_->source.client.ca_file = rig_.ca_file();
        // The program path plus its arguments; a restart runs the program again with exactly
        // these, i.e. the marker path.
        context_->program = {install_ / "ombrafell-app", {marker_.string()}};
        context_->shell = &shell_;
        context_->blocking = runtime_.blocking_executor();
        // The main window must exist before installing, because closing it changes what happens
        // after an install (see the closed-window test).
        ASSERT_TRUE(shell_.create_window({"main", "index.html", "Ombrafell", 0, 0, 1280, 800, false}));
    }

    // The manifest of `release` becomes the source's.
    void use(const Release& release) { context_->source.manifest_url = rig_.publish(release); }

    // The dispatcher is built and the commands registered on the first command only. Later calls
    // reuse it, and because context_ is shared, changes a test makes to *context_ are seen by the
    // registered commands.
    std::future<Reply> start(const std::string& name) {
        if (!dispatcher_) {
            dispatcher_.emplace(runtime_.executor());
            updates::register_commands(*dispatcher_, context_);
        }
        auto promise = std::make_shared<std::promise<Reply>>();
        auto answer = promise->get_future();
        // The reply callback may run on another thread, so the promise is shared and kept alive by
        // the lambda until it is set.
        dispatcher_->invoke(name, "{}", [promise](Reply r) { promise->set_value(std::move(r)); });
        return answer;
    }
    Reply call(const std::string& name) {
        auto answer = start(name);
        // After a 60-second timeout this records a failure naming the command, but get() still
        // waits for the reply.
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
        return answer.get();
    }

    // The package of the good update: a new program, a changed data file, a new file in a new
    // folder, and enough bytes for several progress steps.
    Release good_package(const std::string& name = "pkg.zip") {
        // 0100755 and 0100644 are the regular-file type bits plus the permissions. The
        // 600,000-byte blob makes the download long enough for several progress events.
        return rig_.publish_package(name, {{"ombrafell-app", new_program, 0100755},
                                           {"data.txt", "new data", 0100644},
                                           {"new/extra.txt", "extra", 0100644},
                                           {"new/blob.bin", random_bytes(600'000, 7), 0100644, false, true}});
    }
    // The expected decimal modes are 493 = 0755 and 420 = 0644. sub/keep.txt is not in the
    // package, so it keeps its original entry.
    std::map<std::string, std::string> installed_good() const {
        auto expected = original_;
        expected["ombrafell-app"] = "file 493 " + new_program;
        expected["data.txt"] = "file 420 new data";
        expected["new"] = "folder";
        expected["new/extra.txt"] = "file 420 extra";
        expected["new/blob.bin"] = "file 420 " + random_bytes(600'000, 7);
        return expected;
    }

    // Every event the shell recorded must be an update-progress event, and its payload must begin
    // with `{"done":`, which pins the key order.
    std::vector<Json> progress() const {
        std::vector<Json> out;
        for (const auto& e : shell_.events()) {
            EXPECT_EQ(e.name, "update-progress");
            EXPECT_EQ(e.payload.rfind(R"({"done":)", 0), 0u) << e.payload;
            out.push_back(Json::parse(e.payload));
        }
        return out;
    }

    // <XDG_DATA_HOME>/Ombrafell/updates, under the rig's data folder set in SetUp.
    fs::path work() const { return rig_.folder("data") / "Ombrafell" / "updates"; }

    // The new files, with the old ones as backups beside them; the next start removes those.
    void expect_installed_with_backups_until_the_next_start() {
        auto expected = installed_good();
        expected["ombrafell-app.old"] = original_["ombrafell-app"];
        expected["data.txt.old"] = original_["data.txt"];
        EXPECT_EQ(snapshot(install_), expected);
        updates::clean_up_last_update(context_->program);
        EXPECT_EQ(snapshot(install_), installed_good());
    }

    // Checks for the good update and starts installing it; its download waits with the first
    // 200,000 bytes written until the test puts "release-held.zip" on the server.
    std::future<Reply> start_held_install() {
        // The held URL changes only the address. Size and checksum still come from held.zip, so
        // once the download is let go it must deliver held.zip's bytes.
        Release release = good_package("held.zip");
        release.url = rig_.server().url("/held/held.zip?part=200000");
        use(release);
        EXPECT_EQ(call("update_check").kind, Kind::value);
        auto installing = start("update_install");
        // Waits until at least one progress event has been sent and the partial archive holds
        // exactly 200,000 bytes, i.e. the install is stopped in mid-download.
        EXPECT_TRUE(eventually([&] {
            std::error_code ec;
            // The error_code overload does not throw while update.zip does not exist yet; it
            // returns a value that never equals 200,000.
            return !shell_.events().empty() && fs::file_size(work() / "update.zip", ec) == 200'000;
        }));
        return installing;
    }

    ombrafell_app_test::UpdateRig rig_;
    ombrafell_app_test::ShellDouble shell_;
    ombrafell_stream::net::runtime::Runtime runtime_{2, 4};
    // Optional, so that start() can build the dispatcher lazily.
    std::optional<ombrafell_app::commands::Dispatcher> dispatcher_;
    std::shared_ptr<updates::Context> context_;
    fs::path install_;
    fs::path marker_;
    std::map<std::string, std::string> original_;
};

TEST_F(UpdateCommands, GoodUpdateInstallsWithProgressAndRestarts) {
    Release release = good_package();
    release.notes = "https://example.invalid/notes";
    use(release);
    // hasNotes is true because notes were set, and size is the published package's byte count.
    EXPECT_EQ(call("update_check"),
              (Reply{Kind::value, R"({"enabled":true,"current":"0.0.2","available":{"version":"0.0.3",)"
                                  R"("date":"2026-12-01","hasNotes":true,"size":)" +
                                      std::to_string(release.size) + "}}"}));

    // The capture starts before the install so that the restart log line is recorded.
    log::Capture capture;
    // The reply is null, and then the shell is asked to exit exactly once.
    EXPECT_EQ(call("update_install"), (Reply{Kind::value, "null"}));
    ASSERT_TRUE(eventually([&] { return shell_.exits() == 1; }));
    auto installed = capture.find("update installed; restarting");
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].level, log::Level::info);
    EXPECT_EQ(installed[0].field("version"), "0.0.3");

    // Started again from the same path with the same arguments.
    ASSERT_TRUE(eventually([&] { return fs::exists(marker_) && read_file(marker_.string()) == marker_.string(); }));

    const auto events = progress();
    // With the 600,000-byte blob there must be at least three events. done must rise strictly,
    // total must stay the package size, and the last done must equal that size.
    ASSERT_GE(events.size(), 3u);
    std::uint64_t last = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e["total"], release.size);
        EXPECT_GT(e["done"].get<std::uint64_t>(), last);
        last = e["done"];
    }
    EXPECT_EQ(last, release.size);

    // The backups are the files as they were; the next start removes them.
    expect_installed_with_backups_until_the_next_start();

    // Only the lock file stays in the work folder: no archive, no unpacked files.
    EXPECT_EQ(snapshot(work()), (std::map<std::string, std::string>{{"install.lock", "file 384 "}}));
}

// Each case publishes a package or release that must be rejected. The install must answer
// update-failed and leave the installation byte-for-byte and mode-for-mode as it was, with no exit
// and no restart.
TEST_F(UpdateCommands, HostilePackagesFailWithoutTouchingTheInstallation) {
    struct Case {
        std::string what;
        std::function<Release()> release;
        std::string message;  // the whole text, or its start when `prefix`
        bool prefix = false;
    };
    const std::vector<Case> cases{
        {"wrong checksum",
         [&] {
             Release r = good_package();
             r.sha256 = ombrafell_test::sha256_hex("something else");
             return r;
         },
         "the download does not match the published update (wrong checksum); nothing was installed"},
        {"short body",
         [&] {
             Release r = good_package();
             // Announcing one byte more than the file has. The expected message is built below
             // from this release's size, e.g. a published size of N+1 expects "N of N+1 bytes".
             r.size += 1;
             return r;
         },
         ""},
        {"unsafe entry name",
         [&] { return rig_.publish_package("unsafe.zip", {{"data.txt", "new data"}, {"../escape.txt", "x"}}); },
         "the download does not match the published update (unsafe path ../escape.txt); nothing was installed"},
        {"link",
         [&] {
             return rig_.publish_package("link.zip", {{"data.txt", "new data"}, {"ombrafell-app", "/bin/sh", 0120777}});
         },
         "the download does not match the published update (link in zip: ombrafell-app); nothing was installed"},
        {"folder in the way",
         [&] { return rig_.publish_package("folder.zip", {{"data.txt", "new data", 0100644}, {"sub", "a file"}}); },
         "could not replace sub: a folder is in the way"},
        {"stalled server",
         [&] {
             Release r = good_package();
             r.url = rig_.server().url("/silent");
             return r;
         },
         "could not reach the update server: ", true},
    };
    // A one-second stall limit makes the silent-server case fail quickly. Only the message's start
    // is fixed, because the rest is the client's own error text.
    context_->source.client.stall_time = std::chrono::seconds(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Release release = c.release();
        use(release);
        ASSERT_EQ(call("update_check").kind, Kind::value);
        const Reply failed = call("update_install");
        std::string message = c.message;
        if (c.what == "short body") {
            message = "the download does not match the published update (" + std::to_string(release.size - 1) +
                      " of " + std::to_string(release.size) + " bytes); nothing was installed";
        }
        if (c.prefix) {
            const auto text = Json::parse(failed.text);
            EXPECT_EQ(failed.kind, Kind::error);
            EXPECT_EQ(text["code"], "update-failed");
            EXPECT_EQ(text["message"].get<std::string>().rfind(message, 0), 0u) << failed.text;
        } else {
            EXPECT_EQ(failed, error_reply("update-failed", message));
        }
        EXPECT_EQ(snapshot(install_), original_);
    }
    EXPECT_EQ(shell_.exits(), 0);
    EXPECT_FALSE(fs::exists(marker_));

    // A good update installs after all that.
    use(good_package());
    ASSERT_EQ(call("update_check").kind, Kind::value);
    EXPECT_EQ(call("update_install"), (Reply{Kind::value, "null"}));
    ASSERT_TRUE(eventually([&] { return shell_.exits() == 1; }));
    updates::clean_up_last_update(context_->program);
    EXPECT_EQ(snapshot(install_), installed_good());
}

TEST_F(UpdateCommands, SecondInstallationIsRefusedAtOnceWhileOneRuns) {
    // The first holds the lock once its download is under way.
    auto first = start_held_install();
    // The work folder as the first install left it mid-download; the refused second install must
    // not change it.
    const auto archive = snapshot(work());

    EXPECT_EQ(call("update_install"), error_reply("internal", updating));
    EXPECT_EQ(snapshot(work()), archive);
    // A zero wait shows the first install is still pending, so the refusal came at once and did
    // not wait for the lock.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // Putting this file lets the held download finish.
    rig_.put("release-held.zip", "");
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(first.get(), (Reply{Kind::value, "null"}));
    ASSERT_TRUE(eventually([&] { return shell_.exits() == 1; }));

    // One installation's work: the files are the package's and every backup is an original.
    auto expected = installed_good();
    expected["ombrafell-app.old"] = original_["ombrafell-app"];
    expected["data.txt.old"] = original_["data.txt"];
    EXPECT_EQ(snapshot(install_), expected);

    // The lock went with the installation.
    EXPECT_EQ(call("update_install").kind, Kind::value);
}

TEST_F(UpdateCommands, AnInstallationThatEndsAfterTheWindowClosedDoesNotStartTheAppAgain) {
    auto installing = start_held_install();

    // The user closes the app's window while the package downloads; then the download ends.
    ASSERT_TRUE(shell_.call([&] { return shell_.close_window("main"); }));
    log::Capture capture;
    rig_.put("release-held.zip", "");
    ASSERT_EQ(installing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(installing.get(), (Reply{Kind::value, "null"}));

    // The files are the new ones, and the app was not started again: the new version runs at
    // the next start.
    EXPECT_EQ(shell_.exits(), 0);
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_TRUE(capture.find("update installed; restarting").empty());
    const auto closed = capture.find("update installed; the app was closed and does not start again");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].field("version"), "0.0.3");
    expect_installed_with_backups_until_the_next_start();
}

TEST_F(UpdateCommands, InstallationThatCannotStartOrRestartSaysSo) {
    use(good_package());
    ASSERT_EQ(call("update_check").kind, Kind::value);
    const auto program = context_->program;

    // No folder for the program, no data folder: refused before anything is downloaded.
    context_->program = {};
    EXPECT_EQ(call("update_install"), error_reply("internal", "cannot find the app's folder"));
    context_->program = program;
    // Both variables are removed so that no user data folder can be found. HOME is restored only
    // if it was set before.
    const std::string data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    const std::string home_before = home ? home : "";
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(call("update_install"), error_reply("internal", "could not find a user data directory"));
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    if (home) ::setenv("HOME", home_before.c_str(), 1);
    // Both refusals happen before any work: the installation is unchanged and the work folder was
    // never created.
    EXPECT_EQ(snapshot(install_), original_);
    EXPECT_FALSE(fs::exists(work()));

    // A new program that cannot be started: the files are installed and the app runs on.
    use(rig_.publish_package("broken.zip", {{"ombrafell-app", "not a program", 0100755}}));
    ASSERT_EQ(call("update_check").kind, Kind::value);
    log::Capture capture;
    EXPECT_EQ(call("update_install"),
              error_reply("internal", "the update is installed but the app could not restart: Exec format error (os error 8)"));
    EXPECT_EQ(capture.find("the app could not restart").size(), 1u);
    // The new files are installed, but no exit is asked for, so the running app carries on.
    EXPECT_EQ(shell_.exits(), 0);
    EXPECT_EQ(read_file((install_ / "ombrafell-app").string()), "not a program");
}

// FOUND keeps its value across failing checks. A successful check that finds nothing clears it,
// and install works only while FOUND holds a release.
TEST_F(UpdateCommands, CheckKeepsItsFindUntilACheckSucceeds) {
    // Nothing found yet.
    EXPECT_EQ(call("update_install"), error_reply("internal", "no update to install; check again"));

    const Release release = good_package();
    use(release);
    ASSERT_EQ(call("update_check").kind, Kind::value);

    // A failing check answers its error and keeps the update found before.
    rig_.put("latest.json.sig", "not a signature");
    EXPECT_EQ(call("update_check"),
              error_reply("update-failed",
                          "the update information is not genuine (the signature is not base64); nothing was installed"));
    ASSERT_TRUE(updates::FOUND.get());
    EXPECT_EQ(updates::FOUND.get()->version, "0.0.3");

    // A manifest with only another platform's package, or no newer version, finds nothing and
    // empties what was found.
    for (const auto& [version, platform] : {std::pair{"0.0.3", "windows"}, std::pair{"0.0.2", "linux-x86_64"}}) {
        Release other = release;
        other.version = version;
        other.platform = platform;
        use(other);
        EXPECT_EQ(call("update_check"), (Reply{Kind::value, R"({"enabled":true,"current":"0.0.2","available":null})"}));
        EXPECT_FALSE(updates::FOUND.get());
        EXPECT_EQ(call("update_install"), error_reply("internal", "no update to install; check again"));
    }

    // Found again, then a failing check: the earlier find installs.
    use(release);
    ASSERT_EQ(call("update_check").kind, Kind::value);
    rig_.put("latest.json.sig", "not a signature");
    ASSERT_EQ(call("update_check").kind, Kind::error);
    // The update found before the failing check is installed.
    EXPECT_EQ(call("update_install"), (Reply{Kind::value, "null"}));
    ASSERT_TRUE(eventually([&] { return shell_.exits() == 1; }));
}

// An empty address, or one of only whitespace, reports enabled false and clears FOUND. The
// unchanged server log proves no request was made.
TEST_F(UpdateCommands, BuildWithoutManifestAddressNeverAsks) {
    use(good_package());
    ASSERT_EQ(call("update_check").kind, Kind::value);
    const std::string before = rig_.server().log();
    for (const char* address : {"", "  \t"}) {
        context_->source.manifest_url = address;
        EXPECT_EQ(call("update_check"), (Reply{Kind::value, R"({"enabled":false,"current":"0.0.2","available":null})"}));
        EXPECT_FALSE(updates::FOUND.get());
    }
    EXPECT_EQ(rig_.server().log(), before);
}

TEST_F(UpdateCommands, ReleaseNotesOpenOnlyAtHttpsAddresses) {
    // A browser that records its arguments and its process id, and waits to be let go.
    const fs::path bin = rig_.folder("bin");
    const fs::path record = rig_.folder("browser") / "args";
    const fs::path go = rig_.folder("browser") / "go";
    // A fake xdg-open writes its PID, its argument count and each argument on its own line. It
    // writes to a .part file and renames it, so the test never reads a half-written record. It
    // then waits until the go file exists.
    write_with_mode(bin / "xdg-open",
                    "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$#\" \"$@\" > " + record.string() + ".part\nmv " +
                        record.string() + ".part " + record.string() + "\nwhile [ ! -e " + go.string() +
                        " ]; do sleep 0.02; done\n",
                    0755);
    // The fake browser folder goes first on PATH for this test. The destructor restores PATH even
    // when an ASSERT returns early.
    struct PathFirst {
        // The member initializer runs before the constructor body, so `before` holds PATH as it
        // was before the change.
        std::string before = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        explicit PathFirst(const fs::path& bin) { ::setenv("PATH", (bin.string() + ":" + before).c_str(), 1); }
        ~PathFirst() { ::setenv("PATH", before.c_str(), 1); }
    } path_first(bin);

    const std::string no_notes = "no release notes to open";
    EXPECT_EQ(call("update_open_notes"), error_reply("internal", no_notes));

    Release release = good_package();
    // No notes at all, or plain http notes: both refused, and the browser is never started.
    for (const std::optional<std::string>& notes :
         {std::optional<std::string>(), std::optional<std::string>("http://example.invalid/notes")}) {
        release.notes = notes;
        use(release);
        ASSERT_EQ(call("update_check").kind, Kind::value);
        EXPECT_EQ(call("update_open_notes"), error_reply("internal", no_notes));
    }
    EXPECT_FALSE(fs::exists(record));

    // Shell metacharacters in the address must reach the browser untouched as one argument. The
    // record is checked to hold the count "1" followed by the address.
    const std::string address = "https://example.invalid/notes?v=0.0.3&x='$(touch y)'";
    release.notes = address;
    use(release);
    ASSERT_EQ(call("update_check").kind, Kind::value);
    // The null reply arrives while the fake browser still waits, so opening notes does not wait
    // for the browser to end.
    EXPECT_EQ(call("update_open_notes"), (Reply{Kind::value, "null"}));  // while the browser still runs
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    const std::string recorded = read_file(record.string());
    const pid_t pid = std::stoi(recorded);
    EXPECT_EQ(recorded.substr(recorded.find('\n') + 1), "1\n" + address + "\n");
    // A signal of 0 only tests that the process exists; it is still running here.
    EXPECT_EQ(::kill(pid, 0), 0);
    write_file(go.string(), "");
    // Reaped once it ends: no process, not even a zombie, is left.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

// Each case feeds cumulative `done` values in `chunk` steps up to `total`. Consecutive events must
// be at least total / 100 apart, unless the later one is the final total.
TEST(UpdateProgress, ThrottlePassesAboutOneReportPerPercent) {
    struct Case {
        std::string what;
        std::uint64_t total;
        std::uint64_t chunk;
        std::size_t expected;  // events sent
        std::uint64_t first;   // done of the first event
    };
    // Worked numbers. With 1,000,000 total, 1 % is 10,000; each 65,536-byte chunk exceeds it, so
    // all 16 chunks are sent, the 16th capped to 1,000,000. With 100,000,000 total, 1 % is
    // 1,000,000, first passed at 16 × 65,536 = 1,048,576. With 99 total, 99 / 100 is 0 in integer
    // division, so all 10 chunks pass.
    const Case cases[] = {
        {"a step larger than 1 % sends every chunk", 1'000'000, 65'536, 16, 65'536},
        {"a large package waits for 1 %", 100'000'000, 65'536, 96, 1'048'576},
        {"a tiny package sends every chunk", 99, 10, 10, 10},
        {"a package in one chunk", 5, 5, 1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<updates::Progress> sent;
        updates::ProgressThrottle throttle([&](updates::Progress p) { sent.push_back(p); });
        for (std::uint64_t done = 0; done < c.total;) {
            done = std::min(c.total, done + c.chunk);
            throttle(done, c.total);
        }
        ASSERT_EQ(sent.size(), c.expected);
        EXPECT_EQ(sent.front().done, c.first);
        EXPECT_EQ(sent.back().done, c.total);
        EXPECT_EQ(sent.back().total, c.total);
        for (std::size_t i = 1; i < sent.size(); ++i) {
            EXPECT_TRUE(sent[i].done - sent[i - 1].done >= c.total / 100 || sent[i].done == c.total);
        }
    }
    // Progress serializes with done before total.
    EXPECT_EQ(nlohmann::ordered_json(updates::Progress{3, 7}).dump(), R"({"done":3,"total":7})");
}

// clean_up_last_update removes files ending exactly in ".old", matched case-sensitively, anywhere
// below the program's folder. a/keep.OLD, a/old and a/x.old.txt stay. Folders are kept even when
// emptied, like a/b.
TEST(UpdateStart, CleanUpRemovesEveryBackupUnderTheProgramsFolder) {
    ombrafell_test::TempDir dir;
    const fs::path install = fs::path(dir.path()) / "install";
    for (const char* name : {"app.old", "a/b/c.dll.old", "data.old", "keep.txt", "a/keep.OLD", "a/old", "a/x.old.txt"}) {
        write_with_mode(install / name, name, 0644);
    }
    updates::clean_up_last_update({install / "ombrafell-app", {}});
    EXPECT_EQ(snapshot(install), (std::map<std::string, std::string>{{"a", "folder"},
                                                                     {"a/b", "folder"},
                                                                     {"a/keep.OLD", "file 420 a/keep.OLD"},
                                                                     {"a/old", "file 420 a/old"},
                                                                     {"a/x.old.txt", "file 420 a/x.old.txt"},
                                                                     {"keep.txt", "file 420 keep.txt"}}));
    // Without a known program path nothing is touched.
    write_with_mode(install / "again.old", "x", 0644);
    // An empty path, or a bare file name with no parent folder, must leave existing .old files
    // alone.
    updates::clean_up_last_update({});
    updates::clean_up_last_update({fs::path("ombrafell-app"), {}});
    EXPECT_TRUE(fs::exists(install / "again.old"));
    EXPECT_EQ(updates::app_dir({}).error().message, "cannot find the app's folder");
}

}  // namespace
