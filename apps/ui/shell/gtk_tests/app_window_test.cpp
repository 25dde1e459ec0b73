/*
 * Runs the hooked app under a private Xvfb and checks it from two sides. Through the test hook,
 * the tests run scripts in its pages and drive window work; through their own X connection, they
 * read the resulting windows' properties, geometry, shape and pixels. The AppStart tests run the
 * app without a display and check its exit status, standard error and log file. The AppWindow
 * fixture gives each test its own 1920×1080 display and temporary home. Most tests end by closing
 * the last window or asking the app to exit, then check for exit status 0.
 */
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <filesystem>

#include "apps/ui/shell/gtk_tests/app_process.hpp"
#include "apps/ui/shell/gtk_tests/picture.hpp"
#include "apps/ui/shell/gtk_tests/x_window.hpp"
#include "apps/ui/shell/tests/support/regex.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/xvfb.hpp"

namespace {

using ombrafell_app_test::app_environment;
using ombrafell_app_test::RunningApp;
using ombrafell_app_test::XDisplay;
namespace fs = std::filesystem;

// The log lies under the data folder that LOCALAPPDATA names. A missing file gives empty text, so
// polling before the app has written anything is not an error.
std::string app_log(const ombrafell_test::TempDir& home) {
    const auto path = fs::path(home.path()) / "Ombrafell" / "logs" / "ombrafell-app.log";
    return fs::exists(path) ? ombrafell_test::read_file(path.string()) : std::string();
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Without DISPLAY the app fails before it opens any window or hook. run_process waits for the app
// to end and returns its exit status and standard error.
TEST(AppStart, WithoutADisplayTheAppCannotStart) {
    ombrafell_test::TempDir home;
    auto run = ombrafell_test::run_process(OMBRAFELL_APP_EXE, {}, {.env = app_environment(home.path(), "")});
    EXPECT_EQ(run.exit_status, 1) << run.err;
    const std::string log = app_log(home);
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(ERROR ombrafell_app: the app could not start error=)"))) << log;
    // The reason on standard error too, for whoever started it.
    EXPECT_EQ(run.err, "error while running the app: the app could not start: the display could not be opened\n");
}

// The test expects exactly status 101 and this one standard-error line when
// OMBRAFELL_TEST_CONTEXT_FAILS is set in the hooked build.
TEST(AppStart, AContextThatFailsToBuildEndsWith101) {
    ombrafell_test::TempDir home;
    auto env = app_environment(home.path(), "");
    env["OMBRAFELL_TEST_CONTEXT_FAILS"] = "1";
    auto run = ombrafell_test::run_process(OMBRAFELL_APP_HOOKED_EXE, {}, {.env = env});
    EXPECT_EQ(run.exit_status, 101);
    EXPECT_EQ(run.err,
              "error while running the app: building the shell context failed during creation: a test asked the "
              "context to fail\n");
}

// Both the standard-error text and the log line are matched by their beginning only, because the
// messages go on past the text given here.
TEST(AppStart, AStartUpThreadThatCannotBeMadeEndsWithTheFatalMessage) {
    ombrafell_test::TempDir home;
    auto env = app_environment(home.path(), "");
    env["OMBRAFELL_TEST_THREAD_FAILS"] = "1";
    auto run = ombrafell_test::run_process(OMBRAFELL_APP_HOOKED_EXE, {}, {.env = env});
    EXPECT_EQ(run.exit_status, -1) << run.err;  // ended by SIGABRT
    EXPECT_NE(run.err.find("fatal error: unable to create thread with 8MiB stack: Resource temporarily unavailable "
                           "(os error 11) at "),
              std::string::npos)
        << run.err;
    EXPECT_NE(app_log(home).find("ERROR ombrafell_app::logging: panic info=\"unable to create thread with 8MiB stack: "),
              std::string::npos)
        << app_log(home);
}

// SetUp starts a fresh 1920×1080 Xvfb per test and skips the test when it cannot. home_ is a new
// temporary folder for each test.
class AppWindow : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb_ = ombrafell_test::Xvfb::start(1920, 1080);
        if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
    }

    std::unique_ptr<ombrafell_test::Xvfb> xvfb_;
    ombrafell_test::TempDir home_;
};

TEST_F(AppWindow, MainWindowBridgeLogAndPopup) {
    RunningApp app(OMBRAFELL_APP_HOOKED_EXE, app_environment(home_.path(), xvfb_->display()), home_.path());
    // A second X client on the same display, used to inspect the app's windows from outside.
    XDisplay x(xvfb_->display());

    // The embedded front end shows its frame and reaches the shell through the real bridge.
    EXPECT_EQ(app.eval_until("return document.querySelector('[data-test=rail-start]')?.textContent.trim() || null"),
              "Home");
    // The answer is compared as JSON text, so the key order counts too.
    EXPECT_EQ(app.eval("return JSON.stringify(await window.__OMBRAFELL__.invoke('app_info'))"),
              R"({"version":"0.0.2","demo":false})");
    // An unknown command rejects its promise with a plain string, which the catch returns as the
    // value.
    EXPECT_EQ(app.eval("try { await window.__OMBRAFELL__.invoke('nope'); return 'answered'; } catch (e) { return e; }"),
              "command nope not found");
    EXPECT_EQ(app.eval("try { await window.__OMBRAFELL__.invoke('licences', {}); return 'answered'; } "
                       "catch (e) { return e.code; }"),
              "answered");  // the build writes the licences beside the program

    // The expected size, 1280×800, is the window's own size and not the display's 1920×1080.
    auto main = x.find_by_role("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(x.text_property(*main, "_NET_WM_NAME"), "Ombrafell");
    auto size = x.geometry(*main);
    EXPECT_EQ(size.width, 1280);
    EXPECT_EQ(size.height, 800);
    // The frame once start-up has placed the focus: the rail, the start screen, no update banner;
    // drawn as Chromium draws it within a coarse tolerance (text is rendered a little differently).
    EXPECT_EQ(app.eval_until("return document.activeElement?.dataset.test ?? null"), "start-host");
    EXPECT_EQ(app.eval("return {rail: [...document.querySelectorAll('.rail .item .label')].map((e) => e.textContent),"
                       " start: !!document.querySelector('[data-test=screen-start]'),"
                       " banner: !!document.querySelector('[data-test=update-banner]')};"),
              nlohmann::json({{"rail", {"Home", "Host", "Join", "Settings", "Quit"}}, {"start", true}, {"banner", false}}));
    // The half-second wait inside the page gives drawing time to settle before the X window is
    // captured.
    app.eval("await new Promise((r) => setTimeout(r, 500)); return null;");
    const std::string shot = std::string(OMBRAFELL_TEST_OUTPUT) + "/app-main-window.png";
    // false here means the capture was one flat colour, that is, nothing was drawn.
    EXPECT_TRUE(x.save_png(*main, shot)) << "the window shows one flat colour: " << shot;
    auto drawn = ombrafell_app_test::load_picture(shot);
    auto reference = ombrafell_app_test::load_picture(std::string(OMBRAFELL_UI_REFERENCES) + "/frame-1280.png");
    ASSERT_TRUE(drawn && reference);
    // The capture and the reference picture are compared by blocks, and the result may be at most
    // 0.08.
    EXPECT_LE(ombrafell_app_test::differing_blocks(*drawn, *reference, 16, 24), 0.08) << shot;

    // An uncaught error in the page reaches the log as an error of target "ui".
    app.eval("setTimeout(() => { throw new Error('thrown in the page'); }); return null;");
    // The throw runs in a timer after eval has answered, so it is uncaught. The log is polled
    // until its line appears.
    EXPECT_TRUE(ombrafell_test::eventually([&] {
        return app_log(home_).find("ERROR ui: thrown in the page (") != std::string::npos;
    })) << app_log(home_);

    // Attention of the critical kind is the urgency hint.
    EXPECT_EQ(app.request({{"op", "attention"}, {"window", "main"}})["ok"], true);
    // The hint reaches the X window some time after the answer, so it is polled. XGetWMHints may
    // return null, and each result it gives is freed.
    ASSERT_TRUE(ombrafell_test::eventually([&] {
        XWMHints* hints = XGetWMHints(x.get(), *main);
        const bool urgent = hints && (hints->flags & XUrgencyHint);
        if (hints) XFree(hints);
        return urgent;
    }));

    // A notice popup, opened from the hook's own thread.
    auto opened = app.request({{"op", "popup"},
                               {"label", "notice"},
                               {"view", "notice"},
                               {"query", nlohmann::json::array({nlohmann::json::array({"title", "Laptop joined"}),
                                                                nlohmann::json::array({"body", "Hi"})})},
                               {"x", 300},
                               {"y", 200},
                               {"width", 400},
                               {"height", 120},
                               {"clickThrough", true}});
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    // The popup is its own page, addressed as window "notice" by its label; its title and body
    // come from the query pairs.
    EXPECT_EQ(app.eval_until("return document.querySelector('[data-test=title]')?.textContent ?? null", "notice"),
              "Laptop joined");
    EXPECT_EQ(app.eval("return [document.documentElement.classList.contains('popup-view'),"
                       " document.querySelector('[data-test=body]')?.textContent, !!document.querySelector('.rail')];",
                       "notice"),
              nlohmann::json({true, "Hi", false}));
    auto popup = x.find_by_role("notice");
    ASSERT_TRUE(popup);
    EXPECT_EQ(x.text_property(*popup, "_NET_WM_NAME"), "Ombrafell");
    EXPECT_EQ(x.atom_list(*popup, "_NET_WM_WINDOW_TYPE"), std::vector<std::string>{"_NET_WM_WINDOW_TYPE_NOTIFICATION"});
    auto state = x.atom_list(*popup, "_NET_WM_STATE");
    EXPECT_TRUE(contains(state, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(contains(state, "_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_TRUE(contains(state, "_NET_WM_STATE_SKIP_PAGER"));
    // The input hint is set with input false, so the window asks never to take keyboard focus.
    XWMHints* hints = XGetWMHints(x.get(), *popup);
    ASSERT_NE(hints, nullptr);
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_FALSE(hints->input);
    XFree(hints);
    // clickThrough shows as an empty input shape, so zero rectangles means clicks pass through the
    // window. The count starts at -1 so the check cannot pass if the count is never written.
    int rectangles = -1, ordering = 0;
    XRectangle* shape = XShapeGetRectangles(x.get(), *popup, ShapeInput, &rectangles, &ordering);
    if (shape) XFree(shape);
    EXPECT_EQ(rectangles, 0);
    // The popup's geometry must match the x, y, width and height the request gave, exactly.
    auto where = x.geometry(*popup);
    EXPECT_EQ(where.x, 300);
    EXPECT_EQ(where.y, 200);
    EXPECT_EQ(where.width, 400);
    EXPECT_EQ(where.height, 120);

    // The page's policy: an inline script does not run, a script of the app's own does.
    app.eval("location.assign('ombrafell://app/test/inline-script.html'); return null;", "notice");
    // The script returns null until the fixture page has loaded completely, so eval_until waits
    // across the navigation.
    EXPECT_EQ(app.eval_until("return location.pathname === '/test/inline-script.html' && "
                             "document.readyState === 'complete' ? [document.title, !!window.externalScriptRan] : null",
                             "notice"),
              nlohmann::json({"fixture", true}));
    // Navigation away from the app's origin is refused.
    app.eval("location.assign('http://127.0.0.1:9/'); return null;", "notice");
    // After 200 ms the page still has the app's scheme, which shows the navigation to the local
    // address was refused.
    EXPECT_EQ(app.eval("await new Promise((r) => setTimeout(r, 200)); return location.protocol;", "notice"),
              "ombrafell:");

    // The loop ends when the last window has closed.
    EXPECT_EQ(app.request({{"op", "close"}, {"window", "notice"}})["value"], true);
    // Closing the last window ends the app, so its answer may never come; send_only avoids waiting
    // for one.
    app.send_only({{"op", "close"}, {"window", "main"}});
    std::string err;
    EXPECT_EQ(app.wait_exit(&err), 0) << err;
}

TEST_F(AppWindow, MalformedMessagesFromThePageAreRefusedAndTheAppAnswersTheNextOne) {
    RunningApp app(OMBRAFELL_APP_HOOKED_EXE, app_environment(home_.path(), xvfb_->display()), home_.path());
    // Waits until the bridge object exists, so the message handler is there before the cases post
    // to it.
    app.eval_until("return window.__OMBRAFELL__ ? true : null");
    // What the page posts to the shell's message handler, as script, and the refusal's reason.
    const std::pair<std::string, std::string> cases[] = {
        {R"('{"kind":"window","op":5}')", "the window operation has no name"},
        {R"('{"kind":"window","op":null}')", "the window operation has no name"},
        {R"('{"kind":"window"}')", "the window operation has no name"},
        {R"('{"kind":"window","op":"setFullscreen","on":"yes"}')", "setFullscreen needs `on`, true or false"},
        {R"('{"kind":"window","op":"setFullscreen"}')", "setFullscreen needs `on`, true or false"},
        {R"('{"kind":"window","op":"fly"}')", "unknown window operation"},
        {R"('{"kind":"invoke","name":7}')", "the call has no command name"},
        {R"('{"kind":"invoke","name":["app_info"]}')", "the call has no command name"},
        {R"('{"kind":"invoke"}')", "the call has no command name"},
        {R"('{"kind":"invoke","name":"no_such_command"}')", "command no_such_command not found"},
        {R"('{"kind":"invoke","name":"app_info","args":5}')",
         "invalid arguments for command `app_info`: expected a JSON object"},
        {R"('{"kind":"invoke","name":"log_ui","args":{"level":5,"message":"x"}}')",
         "invalid argument `level` for command `log_ui`: expected a text, got a number"},
        {R"('{"kind":"invoke","name":"join_check","args":{"address":["127.0.0.1"]}}')",
         "invalid argument `address` for command `join_check`: expected a text, got a list"},
        {R"('{"kind":5}')", "the message has no kind"},
        {R"('{}')", "the message has no kind"},
        {R"('{"kind":"other"}')", "the message's kind is unknown"},
        {R"('[1,2]')", "the message is not a JSON object"},
        {R"('"text"')", "the message is not a JSON object"},
        {R"('not json')", "the message is not a JSON object"},
        {"42", "the message is not a text"},
        {"({kind: 'invoke', name: 'app_info'})", "the message is not a text"},
    };
    // Each case posts straight to the page's message handler, bypassing the bridge. The refusal
    // comes back as "r" followed by the reason.
    for (const auto& [message, reason] : cases) {
        EXPECT_EQ(app.eval("return await window.webkit.messageHandlers.ombrafell.postMessage(" + message + ");"),
                  "r" + reason)
            << message;
    }
    // The app is up and answers the next good message, and each bad one left one line.
    EXPECT_EQ(app.eval("return JSON.stringify(await window.__OMBRAFELL__.invoke('app_info'))"),
              R"({"version":"0.0.2","demo":false})");
    // The window call through the bridge still works after the refusals.
    EXPECT_EQ(app.eval("return await window.__OMBRAFELL__.window.isFullscreen()"), false);
    const std::string log = app_log(home_);
    std::size_t lines = 0;
    const std::string line = "WARN ombrafell_app::shell: a message from the page was refused reason=";
    // Counts each occurrence of the warning line. There are 21 cases, so exactly 21 lines must
    // appear, one per refusal.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, std::size(cases)) << log;
}

TEST_F(AppWindow, TheNoticeSitsBottomRightOfThePrimaryMonitorOrTopLeftWithoutOne) {
    auto env = app_environment(home_.path(), xvfb_->display());
    env["OMBRAFELL_TEST_NOTICE_SHOWN_MS"] = "300000";  // it stays until the test closes it
    RunningApp app(OMBRAFELL_APP_HOOKED_EXE, env, home_.path());
    XDisplay x(xvfb_->display());
    struct Case {
        bool primary;
        int x, y;
    };
    // With a primary monitor, the corner is the display size less the notice's 400×120 and 20
    // pixels: x = 1920 − 400 − 20 = 1500 and y = 1080 − 120 − 20 = 940. Without one, the notice
    // sits at 20, 20.
    for (const Case c : {Case{true, 1920 - 400 - 20, 1080 - 120 - 20}, Case{false, 20, 20}}) {
        SCOPED_TRACE(c.primary ? "a primary monitor" : "no primary monitor");
        x.set_primary(c.primary);
        // The monitor op's ok must follow whether the X display now has a primary monitor.
        EXPECT_EQ(app.request({{"op", "monitor"}})["ok"], c.primary);
        ASSERT_EQ(app.request({{"op", "notice"}, {"title", "Kim joined"}, {"body", "Hi"}})["ok"], true);
        std::optional<Window> notice;
        ASSERT_TRUE(ombrafell_test::eventually([&] { return (notice = x.find_by_role("notice")).has_value(); }));
        const auto where = x.geometry(*notice);
        EXPECT_EQ(where.x, c.x);
        EXPECT_EQ(where.y, c.y);
        EXPECT_EQ(app.request({{"op", "close"}, {"window", "notice"}})["value"], true);
        // Waiting until the notice window is gone keeps the next case's find_by_role from finding
        // this one.
        ASSERT_TRUE(ombrafell_test::eventually([&] { return !x.find_by_role("notice"); }));
    }
}

// wait_exit gives -1 because the app ends by a signal. Standard error must hold the runtime's
// "terminate called" report, and the log must hold the app's panic line.
TEST_F(AppWindow, FatalErrorLogsPanicThenTheDefaultReport) {
    RunningApp app(OMBRAFELL_APP_HOOKED_EXE, app_environment(home_.path(), xvfb_->display()), home_.path());
    app.request({{"op", "panic"}});
    std::string err;
    EXPECT_EQ(app.wait_exit(&err), -1);
    EXPECT_NE(err.find("terminate called"), std::string::npos) << err;
    EXPECT_NE(app_log(home_).find("ERROR ombrafell_app::logging: panic info=\"a test asked for a fatal error at "),
              std::string::npos)
        << app_log(home_);
}

TEST_F(AppWindow, WindowOperationsUnderAWindowManagerWithoutADataFolder) {
    // The window manager gives fullscreen and minimize something that acts on them. The test waits
    // for _NET_SUPPORTED on the root window, which the manager sets once it is running.
    auto window_manager = ombrafell_app_test::WindowManager::start(xvfb_->display());
    if (!window_manager) GTEST_SKIP() << "openbox is not installed";
    XDisplay x(xvfb_->display());
    ASSERT_TRUE(ombrafell_test::eventually([&] {
        return !x.atom_list(DefaultRootWindow(x.get()), "_NET_SUPPORTED").empty();
    }));

    auto env = app_environment(home_.path(), xvfb_->display());
    env.erase("LOCALAPPDATA");  // no data folder: the app runs without a log
    RunningApp app(OMBRAFELL_APP_HOOKED_EXE, env, home_.path());
    EXPECT_EQ(app.eval_until("return document.querySelector('[data-test=rail-start]')?.textContent.trim() || null"),
              "Home");

    auto main = x.find_by_role("main");
    ASSERT_TRUE(main);
    // The script returns the state before the toggle. The change is not immediate, so eval_until
    // waits for it next.
    EXPECT_EQ(app.eval("const w = window.__OMBRAFELL__.window; const before = await w.isFullscreen(); "
                       "await w.setFullscreen(!before); return before;"),
              false);
    EXPECT_EQ(app.eval_until("return (await window.__OMBRAFELL__.window.isFullscreen()) || null"), true);
    // Fullscreen is also checked from the X side: the window must cover the whole 1920×1080
    // display.
    EXPECT_TRUE(ombrafell_test::eventually([&] {
        auto g = x.geometry(*main);
        return g.width == 1920 && g.height == 1080;
    }));

    app.eval("await window.__OMBRAFELL__.window.minimize(); return null;");
    // WM_STATE holding IconicState is how the ICCCM marks a minimized window.
    EXPECT_TRUE(ombrafell_test::eventually([&] { return x.cardinal(*main, "WM_STATE", "WM_STATE") == IconicState; }));

    // The page closes its own window, which ends the app, so the request is only sent and no
    // answer is awaited.
    app.send_only({{"op", "eval"}, {"window", "main"}, {"script", "window.__OMBRAFELL__.window.close(); return null;"}});
    std::string err;
    EXPECT_EQ(app.wait_exit(&err), 0) << err;
    // Without LOCALAPPDATA, the app creates no Ombrafell folder under home at all.
    EXPECT_FALSE(fs::exists(fs::path(home_.path()) / "Ombrafell"));
}

}  // namespace
