/*
 * Tests join notices: where the notice popup goes on a monitor, how notify::show and
 * notify::asking drive a ShellDouble, and the join watcher that polls a BackendDouble for host
 * status. Timings come from a process-wide Waits value that set_waits replaces at the start of
 * each test. A notice makes one "notice" popup, a later notice changes its texts through an event
 * instead of making a new window, and the popup closes once the latest notice's time is up. The
 * watcher announces guests who appear between polls, with failed polls and non-running statuses
 * affecting this as the cases show.
 */
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/ui/shell/backends.hpp"
#include "apps/ui/shell/notify.hpp"
#include "apps/ui/shell/tests/support/backend_double.hpp"
#include "apps/ui/shell/tests/support/shell_double.hpp"
#include "apps/ui/shell/waits.hpp"
#include "stream/log.hpp"
#include "stream/tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
namespace notify = ombrafell_app::notify;
namespace log = ombrafell_stream::logging;
using ombrafell_app_test::BackendDouble;
using ombrafell_app_test::ShellDouble;
using ombrafell_core::backend::GuestSession;
using ombrafell_core::backend::HostStatus;

// Changes shared state that every notify call reads, so each test sets its own timings before
// showing anything.
void set_waits(std::chrono::nanoseconds shown, std::chrono::nanoseconds poll = 10ms) {
    auto w = ombrafell_app::waits::Waits{};
    w.notice_shown = shown;
    w.watcher_poll = poll;
    ombrafell_app::waits::set(w);
}

TEST(NoticePosition, BottomRightOfThePrimaryMonitorInLogicalPixels) {
    struct Case {
        const char* name;
        std::optional<notify::PhysicalMonitor> monitor;
        double x, y;
    };
    // The popup is 400 by 120 logical pixels, 20 from the bottom right: 1920-400-20=1500 and
    // 1080-120-20=940. At 1.5, 2560/1.5=1706.67-420=1286.67 and 1440/1.5=960-140=820. The x origin
    // adds 1920 for the second monitor, and with no monitor or a zero scale the popup goes to
    // 20,20.
    const Case cases[] = {
        {"no monitor", std::nullopt, 20, 20},
        {"2560x1440 at 150 %", notify::PhysicalMonitor{0, 0, 2560, 1440, 1.5}, 1286.6666666666667, 820},
        {"1920x1080 at 100 %", notify::PhysicalMonitor{0, 0, 1920, 1080, 1}, 1500, 940},
        {"second monitor to the right", notify::PhysicalMonitor{1920, 0, 1920, 1080, 1}, 3420, 940},
        {"a scale that is no scale", notify::PhysicalMonitor{0, 0, 1920, 1080, 0}, 20, 20},
    };
    for (const auto& c : cases) {
        const auto at = notify::notice_position(c.monitor);
        EXPECT_NEAR(at.x, c.x, 1e-9) << c.name;
        EXPECT_NEAR(at.y, c.y, 1e-9) << c.name;
    }
    // The shell reports logical pixels with an integer scale.
    const auto hidpi = notify::physical({0, 0, 1280, 720, 2});
    EXPECT_EQ(hidpi.width, 2560);
    EXPECT_EQ(hidpi.height, 1440);
    const auto at = notify::notice_position(hidpi);
    EXPECT_EQ(at.x, 860);
    EXPECT_EQ(at.y, 580);
}

TEST(Notices, ASecondNoticeReplacesTheTextsAndKeepsThePopupOpenForItself) {
    const auto shown = 800ms;
    set_waits(shown);
    auto shell = std::make_shared<ShellDouble>();
    shell->monitor({0, 0, 1920, 1080, 1});
    log::Capture capture;
    notify::show(shell, {"Kim joined", "They're playing on your PC now."});
    ASSERT_EQ(shell->windows().size(), 1u);
    // The second notice arrives halfway through the first one's time, while the popup is still
    // open.
    std::this_thread::sleep_for(400ms);
    const auto second = std::chrono::steady_clock::now();
    notify::show(shell, {"Lee joined", "They're playing on your PC now."});
    ASSERT_TRUE(ombrafell_test::eventually([&] { return !shell->closed().empty(); }));
    // Closing can only be late, never early: not before the second notice's time is up.
    EXPECT_GE(std::chrono::steady_clock::now() - second, shown);

    const auto windows = shell->windows();
    EXPECT_TRUE(windows.empty());
    // Only one window was made and closed; the second notice reached it as a single "notice" event
    // carrying its title and body.
    EXPECT_EQ(shell->closed(), std::vector<std::string>{"notice"});
    ASSERT_EQ(shell->events().size(), 1u);
    EXPECT_EQ(shell->events()[0].name, "notice");
    EXPECT_EQ(shell->events()[0].payload, R"({"title":"Lee joined","body":"They're playing on your PC now."})");
    EXPECT_TRUE(shell->click_through("notice"));
    EXPECT_TRUE(shell->made_on_loop());
    const auto lines = capture.find("notice");
    // One log line per notice, and the last one carries the second notice's title as a field.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].target, "ombrafell_app::notify");
    EXPECT_EQ(lines[1].field("title"), "Lee joined");
}

TEST(Notices, ANoticeThatComesAsThePopupClosesKeepsItOpenForItsOwnTime) {
    const auto shown = 300ms;
    set_waits(shown);
    auto shell = std::make_shared<ShellDouble>();
    notify::show(shell, {"Kim joined", "They're playing on your PC now."});
    ASSERT_EQ(shell->windows().size(), 1u);
    // The next work posted is the first notice's close, once its time is up: the second notice
    // comes just then, from the thread that closes, before the close reaches the event loop.
    std::chrono::steady_clock::time_point second;
    // The hook runs on the closing thread just before the first notice's close is posted, so the
    // second show lands in that gap.
    shell->before_next_post([&] {
        second = std::chrono::steady_clock::now();
        notify::show(shell, {"Lee joined", "They're playing on your PC now."});
    });
    ASSERT_TRUE(ombrafell_test::eventually([&] { return shell->hooked_posts() == 1; }));
    // Running a no-op through the shell once the hook has fired lets the posted close take its
    // turn first.
    shell->call([] { return true; });  // the first notice's close has had its turn

    // The second notice's texts are in the popup, and it stays open for the second's time.
    ASSERT_EQ(shell->events().size(), 1u);
    EXPECT_EQ(shell->events()[0].payload, R"({"title":"Lee joined","body":"They're playing on your PC now."})");
    // The close that had already been posted must see the newer notice and leave the popup open.
    EXPECT_TRUE(shell->closed().empty()) << "closed as the second notice came";
    EXPECT_TRUE(shell->has_window("notice"));
    ASSERT_TRUE(ombrafell_test::eventually([&] { return !shell->closed().empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - second, shown);
    EXPECT_EQ(shell->closed(), std::vector<std::string>{"notice"});
}

TEST(Notices, AskingOpensTheRequestAndAsksForAttention) {
    set_waits(60s);
    auto shell = std::make_shared<ShellDouble>();
    ASSERT_TRUE(shell->create_window({"main", "index.html", "Ombrafell", 0, 0, 1280, 800, false}));
    // asking opens a popup whose address puts the view, title and body into a URL-encoded query,
    // and asks the main window for attention.
    notify::asking(shell, "Living room PC");
    const auto windows = shell->windows();
    ASSERT_EQ(windows.size(), 2u);
    const auto& popup = windows[1];
    EXPECT_EQ(popup.label, "notice");
    EXPECT_EQ(popup.address,
              "index.html?view=notice&title=Living%20room%20PC%20wants%20to%20join&body=Open%20Ombrafell%20to%20allow%20"
              "or%20refuse.");
    EXPECT_EQ(popup.x, 1500);
    EXPECT_EQ(popup.y, 940);
    EXPECT_EQ(popup.width, 400);
    EXPECT_EQ(popup.height, 120);
    EXPECT_EQ(shell->attention(), std::vector<std::string>{"main"});

    // Without a main window, or when the shell refuses, the notice still shows.
    auto bare = std::make_shared<ShellDouble>();
    // With the monitor lookup failing the popup falls back to 20,20, and with no main window no
    // attention is asked for.
    bare->fail("primary_monitor");
    notify::asking(bare, "Kim");
    ASSERT_EQ(bare->windows().size(), 1u);
    EXPECT_EQ(bare->windows()[0].x, 20);
    EXPECT_EQ(bare->windows()[0].y, 20);
    EXPECT_TRUE(bare->attention().empty());
}

TEST(Notices, APopupThatCannotBeMadeLosesTheNotice) {
    set_waits(10ms);
    auto shell = std::make_shared<ShellDouble>();
    // With window creation failing, the notice is logged as a warning with the shell's error and
    // then dropped.
    shell->fail("create_window");
    log::Capture capture;
    notify::show(shell, {"Kim joined", "x"});
    const auto warns = capture.find("could not show the notice");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].field("error"), "the window could not be made");
    std::this_thread::sleep_for(50ms);
    // 50 ms is well past the 10 ms notice time, and still no close is attempted for the window
    // that was never made.
    EXPECT_TRUE(shell->closed().empty());
}

// A running host status with one session per name and address pair, and active_sessions set to
// their count.
HostStatus sharing(std::vector<std::pair<std::string, std::string>> guests) {
    HostStatus s;
    s.running = true;
    for (auto& [name, address] : guests) {
        GuestSession g;
        g.guest = name;
        g.address = address;
        s.sessions.push_back(g);
    }
    s.active_sessions = static_cast<std::uint32_t>(s.sessions.size());
    return s;
}

// A join watcher over the doubles, fed one status per poll.
class Watcher : public ::testing::Test {
protected:
    void SetUp() override {
        // A 60 s notice time keeps popups open for the whole test, and 5 ms polls keep feeding
        // fast.
        set_waits(60s, 5ms);
        shell_->monitor({0, 0, 1920, 1080, 1});
    }
    // Answers each status in turn, waiting until the watcher has asked for each.
    void feed(const std::vector<ombrafell_core::Result<HostStatus>>& statuses) {
        for (const auto& s : statuses) {
            const auto asked = backends_.calls("status").size();
            backends_.status(s);
            // Waiting for two more status calls instead of one makes sure that at least one poll
            // began after s was set, since a call already running may have seen the status before
            // it.
            ASSERT_TRUE(ombrafell_test::eventually([&] { return backends_.calls("status").size() >= asked + 2; }));
        }
    }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& r : capture_.find("notice")) out.push_back(*r.field("title"));
        return out;
    }

    std::shared_ptr<ShellDouble> shell_ = std::make_shared<ShellDouble>();
    BackendDouble backends_;
    log::Capture capture_;
};

TEST_F(Watcher, AnnouncesGuestsWhoArriveWhileHosting) {
    backends_.status(sharing({{"Kim", "10.0.0.2:5000"}}));
    notify::watch_joins(shell_, backends_.source());
    feed({sharing({{"Kim", "10.0.0.2:5000"}}), sharing({{"Kim", "10.0.0.2:5000"}, {"Lee", "10.0.0.3:5000"}}),
          sharing({{"Lee", "10.0.0.3:5000"}}), sharing({{"Lee", "10.0.0.3:6000"}})});
    // Kim was there at the first poll; Lee arrived, then came back from another address.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Lee joined", "Lee joined"}));
    // Polling runs on its own thread, named "join-notices".
    EXPECT_EQ(backends_.calls()[0].thread, "join-notices");
}

TEST_F(Watcher, HostingStoppedAndStartedAgainAnnouncesTheGuestAgain) {
    backends_.status(sharing({{"Kim", "10.0.0.2:5000"}}));
    notify::watch_joins(shell_, backends_.source());
    // A default HostStatus is not running, so Kim seen after it counts as a new arrival.
    feed({sharing({{"Kim", "10.0.0.2:5000"}}), HostStatus{}, sharing({{"Kim", "10.0.0.2:5000"}})});
    EXPECT_EQ(titles(), std::vector<std::string>{"Kim joined"});
}

TEST_F(Watcher, AFailedStatusRequestAnnouncesNobody) {
    backends_.status(sharing({{"Kim", "10.0.0.2:5000"}, {"Lee", "10.0.0.3:5000"}}));
    notify::watch_joins(shell_, backends_.source());
    const ombrafell_core::CoreError timeout(ombrafell_core::error::Timeout{"the streaming program", 15s});
    // A timeout between two identical statuses announces nobody; the same guests after the failure
    // are not treated as new.
    feed({sharing({{"Kim", "10.0.0.2:5000"}, {"Lee", "10.0.0.3:5000"}}), timeout,
          sharing({{"Kim", "10.0.0.2:5000"}, {"Lee", "10.0.0.3:5000"}})});
    EXPECT_TRUE(titles().empty());
    // A failure before the first answer does not count as the first poll either.
    EXPECT_TRUE(shell_->windows().empty());
}

TEST_F(Watcher, WithoutADataFolderNobodyIsEverAnnounced) {
    backends_.status(sharing({{"Kim", "10.0.0.2:5000"}}));
    // With the backends shut the watcher never asks for status, so nobody can be announced.
    backends_.shut();
    notify::watch_joins(shell_, backends_.source());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(backends_.calls().empty());
    EXPECT_TRUE(titles().empty());
}

TEST(Backends, WithoutADataFolderEveryBackendFails) {
    // A per-user data root that is set but empty names no folder.
    ::setenv("LOCALAPPDATA", "", 1);
    auto host = ombrafell_app::backends::host();
    auto client = ombrafell_app::backends::client();
    auto folder = ombrafell_app::backends::data_dir();
    ::unsetenv("LOCALAPPDATA");
    ASSERT_FALSE(host);
    ASSERT_FALSE(client);
    ASSERT_FALSE(folder);
    EXPECT_EQ(host.error().kind(), ombrafell_core::error::Kind::no_data_dir);
    EXPECT_EQ(client.error().kind(), ombrafell_core::error::Kind::no_data_dir);
    EXPECT_EQ(folder.error().kind(), ombrafell_core::error::Kind::no_data_dir);
}

}  // namespace
