// The user closes the app's window while its commands still work: a pairing attempt waiting on
// a host that does not answer, an update downloading. The app ends at once, without waiting for
// them, and nothing they started brings it back; only a replacement of its files under way,
// local work, is done first. Each run is in a private network namespace,
// where the streaming port is the test's alone. How long the app took to end after the close
// is printed and added to the test output's "app-close.txt", with the load at the time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/ui/shell/gtk_tests/app_process.hpp"
#include "apps/ui/shell/gtk_tests/hosting/rig.hpp"
#include "apps/ui/shell/gtk_tests/x_window.hpp"
#include "apps/ui/shell/update_tests/support/update_rig.hpp"
#include "core/tests/support/engines.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ombrafell_app_test::RunningApp;
using ombrafell_app_test::XDisplay;
using Clock = std::chrono::steady_clock;

class Closing : public ::testing::Test {
protected:
    void SetUp() override {
        inside_ = ombrafell_core::test::in_private_network();
        if (!inside_) return;
        xvfb_ = ombrafell_test::Xvfb::start(1280, 800);
        if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
        // What the app started comes to this process when the app ends.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ombrafell_app_test::install_app(folder_);
        env_ = ombrafell_app_test::app_environment(home_.path(), xvfb_->display());
    }

    // Ends a process the app left behind, by its id.
    static void end(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    // Closes the main window from its title bar, as the user does, and waits for the app to
    // end: its exit status and the time from the close to its end.
    std::pair<int, Clock::duration> close_and_wait(RunningApp& app) {
        XDisplay x(xvfb_->display());
        const auto main = x.find_by_role("main");
        EXPECT_TRUE(main);
        if (!main) return {-3, {}};
        const auto closed = Clock::now();
        x.close(*main);
        std::string err;
        const int status = app.wait_exit(&err);
        const auto took = Clock::now() - closed;
        EXPECT_EQ(status, 0) << err;
        return {status, took};
    }

    // No program of this process's runs from the app's folder: the app did not start again.
    void expect_not_started_again() {
        for (pid_t pid : ombrafell_core::test::children()) {
            std::string line;
            try {
                line = ombrafell_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
            } catch (...) {
            }
            const std::string program = line.substr(0, line.find('\0'));
            if (program != (folder_ / "ombrafell-app").string()) continue;
            ADD_FAILURE() << "the app started again";
            end(pid);
        }
    }

    // Publishes the package and points the app at it.
    void publish(ombrafell_app_test::UpdateRig& rig, const ombrafell_app_test::Release& release) {
        env_["OMBRAFELL_TEST_UPDATE_MANIFEST"] = rig.publish(release);
        env_["OMBRAFELL_TEST_UPDATE_KEY"] = rig.public_key();
        env_["OMBRAFELL_TEST_UPDATE_CA"] = rig.ca_file();
    }

    // The figure, on standard error and in the test output.
    static void report(const std::string& what, Clock::duration took) {
        std::string load = ombrafell_test::read_file("/proc/loadavg");
        load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        const std::string line = what + ": the app ended " + std::to_string(ms) + " ms after its window was closed" +
                                 " (load average " + load + ")\n";
        std::fputs(line.c_str(), stderr);
        std::ofstream(std::string(OMBRAFELL_TEST_OUTPUT) + "/app-close.txt", std::ios::app) << line;
    }

    bool inside_ = false;
    std::unique_ptr<ombrafell_test::Xvfb> xvfb_;
    ombrafell_test::TempDir home_;
    ombrafell_test::TempDir programs_;
    fs::path folder_ = fs::path(programs_.path()) / "app";
    std::map<std::string, std::string> env_;
};

TEST_F(Closing, WhilePairingWaitsOnAHostThatDoesNotAnswer) {
    if (!inside_) return;
    // Datagrams to the streaming port are taken and never answered.
    const int hole = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(47910);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const timeval limit{60, 0};
    ASSERT_EQ(::setsockopt(hole, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);

    RunningApp app((folder_ / "ombrafell-app").string(), env_, home_.path());
    app.eval_until("return window.__OMBRAFELL__ ? true : null");
    app.eval("window.__OMBRAFELL__.invoke('join_pair', {address: '127.0.0.1', pin: '024680'}).catch(() => {});"
             "return null;");
    // The engine's pairing run knocks at the host, which does not answer.
    std::vector<std::pair<pid_t, std::vector<std::string>>> pairs;
    ASSERT_TRUE(ombrafell_test::eventually(
        [&] { return !(pairs = ombrafell_app_test::engine_runs(app.pid(), "pair")).empty(); }));
    char datagram[2048];
    ASSERT_GT(::recv(hole, datagram, sizeof datagram, 0), 0);

    const auto [status, took] = close_and_wait(app);
    // The app did not wait for the attempt: its engine run is still there, now this process's.
    EXPECT_TRUE(ombrafell_core::test::exists(pairs[0].first)) << "the app waited for the pairing attempt to end";
    if (status == 0) report("closing while join_pair waits on a host that does not answer", took);
    end(pairs[0].first);
    ::close(hole);
}

TEST_F(Closing, WhileAnUpdateDownloads) {
    if (!inside_) return;
    ombrafell_app_test::UpdateRig rig;
    ombrafell_app_test::Release release =
        rig.publish_package("pkg.zip", {{"ombrafell-app", "the new program", 0100755},
                                        {"data.txt", "new data", 0100644},
                                        {"blob.bin", ombrafell_app_test::random_bytes(300'000, 3), 0100644, false, true}});
    const std::uint64_t part = release.size / 2;
    release.url = rig.server().url("/held/pkg.zip?part=" + std::to_string(part));
    publish(rig, release);
    ombrafell_app_test::write_with_mode(folder_ / "data.txt", "old data", 0644);
    const auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder_)) {
            out.insert(e.path().lexically_relative(folder_).string());
        }
        return out;
    };
    const auto before = names();

    RunningApp app((folder_ / "ombrafell-app").string(), env_, home_.path());
    app.eval_until("return window.__OMBRAFELL__ ? true : null");
    EXPECT_EQ(app.eval("return (await window.__OMBRAFELL__.invoke('update_check')).available.version"), "0.0.3");
    app.eval("window.__OMBRAFELL__.invoke('update_install').catch(() => {}); return null;");
    // The download has its first half and waits for the rest.
    const fs::path archive = fs::path(home_.path()) / "Ombrafell" / "updates" / "update.zip";
    ASSERT_TRUE(ombrafell_test::eventually([&] {
        std::error_code ec;
        return fs::file_size(archive, ec) == part;
    }));

    const auto [status, took] = close_and_wait(app);
    if (status == 0) report("closing while an update downloads", took);
    // The app went with its download: nothing was replaced, and nothing started again.
    EXPECT_EQ(names(), before);
    EXPECT_EQ(ombrafell_test::read_file((folder_ / "data.txt").string()), "old data");
    expect_not_started_again();
}

TEST_F(Closing, WhileAnUpdateReplacesTheFiles) {
    if (!inside_) return;
    ombrafell_app_test::UpdateRig rig;
    // In the package's order: a new file, a changed file, the program. The replacement holds
    // once the first file is in place, until the test lets it go on.
    publish(rig, rig.publish_package("pkg.zip", {{"a.txt", "new a", 0100644},
                                                 {"data.txt", "new data", 0100644},
                                                 {"ombrafell-app", "the new program", 0100755}}));
    const fs::path hold = fs::path(home_.path()) / "hold";
    fs::create_directories(hold);
    env_["OMBRAFELL_TEST_UPDATE_HOLD"] = hold.string();
    ombrafell_app_test::write_with_mode(folder_ / "data.txt", "old data", 0644);

    RunningApp app((folder_ / "ombrafell-app").string(), env_, home_.path());
    app.eval_until("return window.__OMBRAFELL__ ? true : null");
    EXPECT_EQ(app.eval("return (await window.__OMBRAFELL__.invoke('update_check')).available.version"), "0.0.3");
    app.eval("window.__OMBRAFELL__.invoke('update_install').catch(() => {}); return null;");
    ASSERT_TRUE(ombrafell_test::eventually([&] { return fs::exists(hold / "held"); }, std::chrono::seconds(60)));

    // The user closes the window: the app says that it waits for the files, and ends once the
    // replacement, let go on, is done.
    XDisplay x(xvfb_->display());
    const auto main = x.find_by_role("main");
    ASSERT_TRUE(main);
    x.close(*main);
    const std::string log = (fs::path(home_.path()) / "Ombrafell" / "logs" / "ombrafell-app.log").string();
    EXPECT_TRUE(ombrafell_test::eventually([&] {
        try {
            return ombrafell_test::read_file(log).find("the app ends once the update's files are in place") !=
                   std::string::npos;
        } catch (...) {
            return false;
        }
    }, std::chrono::seconds(60)));
    ombrafell_test::write_file((hold / "go").string(), "");
    std::string err;
    EXPECT_EQ(app.wait_exit(&err), 0) << err;

    // Whole: every file new, with its backup where there was one, and nothing of the
    // replacement left under way.
    const auto read = [&](const char* name) {
        std::error_code ec;
        return fs::exists(folder_ / name, ec) ? ombrafell_test::read_file((folder_ / name).string()) : "(none)";
    };
    EXPECT_EQ(read("a.txt"), "new a");
    EXPECT_EQ(read("data.txt"), "new data");
    EXPECT_EQ(read("data.txt.old"), "old data");
    EXPECT_TRUE(read("ombrafell-app") == "the new program");
    EXPECT_TRUE(fs::exists(folder_ / "ombrafell-app.old"));
    EXPECT_FALSE(fs::exists(folder_ / ".update-under-way"));
    expect_not_started_again();
}

}  // namespace
