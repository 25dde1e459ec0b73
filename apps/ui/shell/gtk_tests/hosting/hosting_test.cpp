// The app hosting end to end: the app and the engine from one build in an app folder of their
// own, the recording stand-ins of the set-up's outside programs on the path, a fresh data
// folder, and a guest that pairs through the engine's own `pair`; each run in a private
// network namespace, where the streaming port is the test's alone.
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "apps/ui/shell/gtk_tests/app_process.hpp"
#include "apps/ui/shell/gtk_tests/hosting/rig.hpp"
#include "apps/ui/shell/gtk_tests/page.hpp"
#include "apps/ui/shell/gtk_tests/picture.hpp"
#include "apps/ui/shell/gtk_tests/x_window.hpp"
#include "apps/ui/shell/tests/support/regex.hpp"
#include "core/tests/support/engines.hpp"
#include "core/tests/support/setup_stand_ins.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using ombrafell_app_test::RunningApp;
using ombrafell_app_test::XDisplay;
using ombrafell_app_test::engine_runs;
using ombrafell_app_test::arrow_to;
using ombrafell_app_test::focused;
using ombrafell_app_test::invoke;
using ombrafell_app_test::shown;
using ombrafell_app_test::wait_focus;

Json value(Json v) { return Json{{"kind", "value"}, {"value", std::move(v)}}; }

// Waits up to 60 s for the guest's `pair` to end, collecting its output; closes its pipes.
bool finished(ombrafell_test::Spawned& guest, std::string& out, int& status) {
    const bool ended = ombrafell_test::eventually([&] {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(guest.out, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
        return ::waitpid(guest.pid, &status, WNOHANG) == guest.pid;
    }, 60s);
    if (ended) {
        ::close(guest.out);
        ::close(guest.err);
    }
    return ended;
}

bool urgent(XDisplay& x, Window w) {
    XWMHints* hints = XGetWMHints(x.get(), w);
    const bool on = hints && (hints->flags & XUrgencyHint);
    if (hints) XFree(hints);
    return on;
}

class Hosting : public ::testing::Test {
protected:
    void SetUp() override {
        inside_ = ombrafell_core::test::in_private_network();
        if (!inside_) return;
        xvfb_ = ombrafell_test::Xvfb::start(1920, 1080);
        if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
        ombrafell_app_test::install_app(stand_ins_.app());
        env_ = ombrafell_app_test::hosting_environment(home_.path(), xvfb_->display());
        env_["OMBRAFELL_MEDIA"] = "synthetic";
        // The notice stays until the test has looked at it, however busy the machine.
        env_["OMBRAFELL_TEST_NOTICE_SHOWN_MS"] = "300000";
    }

    // Collects the host's events as the main window's page receives them.
    static void listen(RunningApp& app) {
        app.eval_until("return window.__OMBRAFELL__ ? true : null");
        app.eval(R"js(
            window.__seen = [];
            for (const name of ['host-pin', 'host-asking', 'host-paired', 'host-paused', 'host-pairing-failed'])
              await window.__OMBRAFELL__.listen(name, (e) => window.__seen.push([e.event, e.payload]));
            return null;)js");
    }
    static Json seen(RunningApp& app) { return app.eval("return window.__seen"); }
    // Waits for an event of that name and gives its payload.
    static Json wait_for(RunningApp& app, const std::string& name) {
        Json payload;
        EXPECT_TRUE(ombrafell_test::eventually([&] {
            for (const auto& e : seen(app)) {
                if (e[0] == name) {
                    payload = e[1];
                    return true;
                }
            }
            return false;
        }, 60s)) << name << " never came; seen: " << seen(app).dump();
        return payload;
    }

    // A PC set up before: the firewall rule and the driver are there.
    void set_up_before() { ombrafell_app_test::set_up_before(stand_ins_); }

    // Starts the pairing loop; a guest "Living room PC" proves its PIN with the engine's own
    // `pair` and waits for the host user's answer. The guest's process, its input closed.
    ombrafell_test::Spawned ask_to_join(RunningApp& app) {
        EXPECT_EQ(invoke(app, "host_start_pairing"), value(nullptr));
        const Json pin = wait_for(app, "host-pin");
        EXPECT_TRUE(std::regex_match(pin.value("pin", ""), std::regex("[0-9]{6}"))) << pin.dump();
        EXPECT_EQ(pin["validSeconds"], 180);
        auto guest = ombrafell_test::spawn_with_pipes(
            OMBRAFELL_STREAM_EXE,
            {"--data-dir", guest_data_.path(), "pair", "127.0.0.1", "--pin", pin.value("pin", ""), "--name",
             "Living room PC"},
            {{"PATH", "/usr/bin:/bin"}});
        ::close(guest.in);
        EXPECT_EQ(wait_for(app, "host-asking"), "Living room PC");
        return guest;
    }

    bool inside_ = false;
    std::unique_ptr<ombrafell_test::Xvfb> xvfb_;
    ombrafell_core::test::SetupStandIns stand_ins_;
    ombrafell_test::TempDir home_;
    ombrafell_test::TempDir guest_data_;
    std::map<std::string, std::string> env_;
};

TEST_F(Hosting, AGuestPairsAfterTheHostUserAllowsIt) {
    if (!inside_) return;
    RunningApp app((stand_ins_.app() / "ombrafell-app").string(), env_, home_.path());
    XDisplay x(xvfb_->display());
    x.set_primary(true);
    listen(app);

    // Consent, one step at a time, then the set-up and the server.
    const auto needs = [&](const Json& approved) {
        const Json answer = invoke(app, "host_prepare", {{"direct", false}, {"approved", approved}});
        EXPECT_EQ(answer["kind"], "error") << answer.dump();
        EXPECT_EQ(answer["value"]["code"], "needs-consent");
        return answer["value"]["consent"]["id"];
    };
    EXPECT_EQ(needs(Json::array()), "install-driver");
    EXPECT_EQ(needs({"install-driver"}), "open-firewall");
    EXPECT_EQ(invoke(app, "host_prepare", {{"direct", false}, {"approved", {"install-driver", "open-firewall"}}}),
              value(nullptr));
    EXPECT_EQ(stand_ins_.scripts().size(), 1u);  // one elevated run did the set-up
    auto serving = engine_runs(app.pid(), "serve");
    ASSERT_EQ(serving.size(), 1u);
    const std::vector<std::string> serve_args = {stand_ins_.engine().string(),
                                                 "--data-dir",
                                                 (fs::path(home_.path()) / "Ombrafell" / "stream").string(),
                                                 "serve",
                                                 "--port",
                                                 "47910",
                                                 "--controllers",
                                                 "automatic"};
    EXPECT_EQ(serving[0].second, serve_args);
    const pid_t server = serving[0].first;

    // A PIN, which a guest proves.
    auto guest = ask_to_join(app);

    // The join request: a notice bottom right and the main window asking for attention.
    EXPECT_EQ(app.eval_until("return document.querySelector('[data-test=title]')?.textContent ?? null", "notice"),
              "Living room PC wants to join");
    auto notice = x.find_by_role("notice");
    ASSERT_TRUE(notice);
    const auto where = x.geometry(*notice);
    EXPECT_EQ(where.x, 1920 - 400 - 20);
    EXPECT_EQ(where.y, 1080 - 120 - 20);
    auto main = x.find_by_role("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(ombrafell_test::eventually([&] { return urgent(x, *main); }));
    // The screen as the host user sees it: the main window, and the notice drawn in its corner.
    const std::string shot = std::string(OMBRAFELL_TEST_OUTPUT) + "/app-join-request.png";
    bool drawn = false;
    ombrafell_app_test::XDisplay::Picture screen;
    ombrafell_test::eventually([&] {
        screen = x.screen();
        drawn = screen.varied(where.x, where.y, where.width, where.height);
        return drawn;
    }, 20s);
    EXPECT_TRUE(screen.write_png(shot)) << shot;
    EXPECT_TRUE(drawn) << "the notice's corner shows one flat colour: " << shot;
    const auto main_at = x.geometry(*main);
    EXPECT_TRUE(screen.varied(main_at.x, main_at.y, main_at.width, main_at.height)) << shot;

    // The host user allows the guest.
    EXPECT_EQ(invoke(app, "host_answer_guest", {{"allow", true}}), value(nullptr));
    std::string out;
    int status = -1;
    ASSERT_TRUE(finished(guest, out, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find(R"("event":"paired")"), std::string::npos) << out;
    EXPECT_EQ(wait_for(app, "host-paired"), "Living room PC");
    const Json guests = invoke(app, "host_guests");
    ASSERT_EQ(guests["kind"], "value") << guests.dump();
    ASSERT_EQ(guests["value"].size(), 1u) << guests.dump();
    EXPECT_EQ(guests["value"][0]["name"], "Living room PC");

    // Stopping ends the server, and the loop quietly.
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke(app, "host_stop"), value(nullptr));
    EXPECT_TRUE(ombrafell_test::eventually([&] { return !ombrafell_core::test::exists(server); }, 18s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 18s);
    app.eval("await new Promise((r) => setTimeout(r, 1500)); return null;");
    for (const auto& e : seen(app)) EXPECT_NE(e[0], "host-pairing-failed") << e.dump();
}

TEST_F(Hosting, TheHostScreenDrivenWithTheKeyboardPairsAndRemovesAGuest) {
    if (!inside_) return;
    RunningApp app((stand_ins_.app() / "ombrafell-app").string(), env_, home_.path());
    XDisplay x(xvfb_->display());
    x.set_primary(true);
    wait_focus(app, "start-host");
    auto main = x.find_by_role("main");
    ASSERT_TRUE(main);
    x.focus(*main);

    // Home's "Host", focused first, then "Start hosting", which the host screen focuses first.
    x.press(XK_Return);
    wait_focus(app, "host-start");
    EXPECT_EQ(shown(app, "[data-test=host-start]"), "Start hosting");
    x.press(XK_Return);

    // The set-up asks twice (the driver, then the firewall rule); Continue has the focus each time.
    std::vector<std::string> asked;
    for (int consent = 0; consent < 2; ++consent) {
        const Json explanation = app.eval_until(
            "const e = document.querySelector('[data-test=consent-explanation]');"
            "return e && e.textContent !== " + Json(asked.empty() ? "" : asked.back()).dump() +
            " && document.activeElement?.dataset.test === 'consent-continue' ? e.textContent : null;");
        ASSERT_TRUE(explanation.is_string());
        asked.push_back(explanation);
        x.press(XK_Return);
    }
    EXPECT_NE(asked[0], asked[1]);

    // Ready: the server runs and the PIN card shows six digits.
    const Json pin = app.eval_until(
        "const d = [...document.querySelectorAll('[data-test=pin-digits] .digit')].map((e) => e.textContent).join('');"
        "return /^[0-9]{6}$/.test(d) ? d : null;");
    ASSERT_TRUE(pin.is_string());
    EXPECT_EQ(shown(app, "h1"), "Sharing this PC");
    const auto serving = engine_runs(app.pid(), "serve");
    ASSERT_EQ(serving.size(), 1u);
    const pid_t server = serving[0].first;

    // A guest types the PIN: the card asks, with the focus on Allow, and the notice opens.
    auto guest = ombrafell_test::spawn_with_pipes(
        OMBRAFELL_STREAM_EXE,
        {"--data-dir", guest_data_.path(), "pair", "127.0.0.1", "--pin", pin.get<std::string>(), "--name",
         "Living room PC"},
        {{"PATH", "/usr/bin:/bin"}});
    ::close(guest.in);
    EXPECT_EQ(app.eval_until("return document.querySelector('[data-test=asking-name]')?.textContent ?? null"),
              "Living room PC");
    EXPECT_EQ(shown(app, "[data-test=pin-asking] .eyebrow"), "Someone typed the PIN");
    EXPECT_EQ(app.eval_until("return document.querySelector('[data-test=title]')?.textContent ?? null", "notice"),
              "Living room PC wants to join");
    wait_focus(app, "asking-allow");

    // The screen as the host user sees it, once the public-address lookup has settled, and the
    // main window's area against its reference.
    EXPECT_EQ(app.eval_until("const b = document.querySelector('[data-test=check-again]');"
                             "return b && !b.disabled ? true : null;"),
              true);
    app.eval("await new Promise((r) => setTimeout(r, 500)); return null;");
    const std::string shot = std::string(OMBRAFELL_TEST_OUTPUT) + "/app-host-asking-screen.png";
    EXPECT_TRUE(x.screen().write_png(shot)) << shot;
    const std::string window_shot = std::string(OMBRAFELL_TEST_OUTPUT) + "/app-host-asking.png";
    ASSERT_TRUE(x.save_png(*main, window_shot)) << window_shot;
    const std::string reference = std::string(OMBRAFELL_HOSTING_REFERENCES) + "/app-host-asking.png";
    if (const char* update = std::getenv("OMBRAFELL_UPDATE_REFERENCES"); update && std::string(update) == "1") {
        fs::copy_file(window_shot, reference, fs::copy_options::overwrite_existing);
    }
    if (ombrafell_core::test::network_is_private()) {
        auto drawn = ombrafell_app_test::load_picture(window_shot);
        auto expected = ombrafell_app_test::load_picture(reference);
        ASSERT_TRUE(drawn && expected) << reference;
        EXPECT_LE(ombrafell_app_test::differing_blocks(*drawn, *expected, 16, 24), 0.03) << window_shot;
    } else {
        // Where no private network can be made the screen shows this machine's own addresses
        // (its public address among them), which no reference picture can hold.
        std::cout << "no private network here: the screen is not compared with its picture\n";
    }

    // Enter on Allow: the guest pairs, the card says so, and the friends card and the rail list it.
    x.press(XK_Return);
    std::string out;
    int status = -1;
    ASSERT_TRUE(finished(guest, out, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(app.eval_until("return document.querySelector('[data-test=pin-joined]')?.textContent.trim() ?? null"),
              "Living room PC joined");
    EXPECT_EQ(app.eval_until("return document.querySelector('[data-test=friend-name]')?.textContent ?? null"),
              "Living room PC");
    EXPECT_EQ(shown(app, "[data-test=rail-live]"), "Live · 1 friend");

    // "Remove", reached with the arrows, forgets the guest.
    ASSERT_TRUE(arrow_to(app, x, "[data-test=friend-remove]")) << focused(app).dump();
    x.press(XK_Return);
    EXPECT_EQ(app.eval_until("return document.querySelector('[data-test=friends-empty]')?.textContent ?? null"),
              "Nobody has paired yet.");
    EXPECT_EQ(shown(app, "[data-test=rail-live]"), "Live · 0 friends");

    // "Stop hosting" ends the server and returns to the options.
    ASSERT_TRUE(arrow_to(app, x, "[data-test=host-stop]")) << focused(app).dump();
    x.press(XK_Return);
    wait_focus(app, "host-start");
    EXPECT_EQ(shown(app, "h1"), "Share this PC");
    EXPECT_TRUE(ombrafell_test::eventually([&] { return !ombrafell_core::test::exists(server); }, 18s));
}

TEST_F(Hosting, ClosingTheMainWindowWhileHostingEndsTheAppAndThenItsServer) {
    if (!inside_) return;
    set_up_before();
    RunningApp app((stand_ins_.app() / "ombrafell-app").string(), env_, home_.path());
    ASSERT_EQ(invoke(app, "host_prepare", {{"direct", false}, {"approved", Json::array()}}), value(nullptr));
    auto serving = engine_runs(app.pid(), "serve");
    ASSERT_EQ(serving.size(), 1u);
    const pid_t server = serving[0].first;

    // The page closes its own window, once its bridge to the app is there.
    app.eval_until("return window.__OMBRAFELL__ ? true : null");
    app.send_only({{"op", "eval"}, {"window", "main"}, {"script", "window.__OMBRAFELL__.window.close(); return null;"}});
    std::string err;
    EXPECT_EQ(app.wait_exit(&err), 0) << err;
    // Its input closed with the app, the server ends by itself.
    EXPECT_TRUE(ombrafell_test::eventually([&] { return !ombrafell_core::test::exists(server); }, 30s));
}

TEST_F(Hosting, ClosingTheMainWindowWithANoticeOpenEndsTheAppOnceTheNoticeHasClosed) {
    if (!inside_) return;
    set_up_before();
    // Long enough for the test to close the main window and look while the notice is up.
    env_["OMBRAFELL_TEST_NOTICE_SHOWN_MS"] = "15000";
    // The app's children come to this process when the app ends, to tell how they end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    RunningApp app((stand_ins_.app() / "ombrafell-app").string(), env_, home_.path());
    XDisplay x(xvfb_->display());
    x.set_primary(true);
    listen(app);
    ASSERT_EQ(invoke(app, "host_prepare", {{"direct", false}, {"approved", Json::array()}}), value(nullptr));
    auto serving = engine_runs(app.pid(), "serve");
    ASSERT_EQ(serving.size(), 1u);
    const pid_t server = serving[0].first;
    auto guest = ask_to_join(app);
    EXPECT_EQ(app.eval_until("return document.querySelector('[data-test=title]')?.textContent ?? null", "notice"),
              "Living room PC wants to join");

    // The user closes the main window from its title bar.
    auto main = x.find_by_role("main");
    ASSERT_TRUE(main);
    x.close(*main);
    EXPECT_TRUE(ombrafell_test::eventually([&] { return !x.find_by_role("main"); }, 30s));
    // The notice is now the app's last window: the app runs on and goes on hosting.
    EXPECT_TRUE(x.find_by_role("notice"));
    EXPECT_EQ(app.request({{"op", "monitor"}})["ok"], true);
    EXPECT_TRUE(ombrafell_core::test::exists(server));

    // The notice closes after its time, and with it the app.
    std::string err;
    EXPECT_EQ(app.wait_exit(&err), 0) << err;
    EXPECT_FALSE(x.find_by_role("notice"));
    // The server, handed to this process when the app ended, ends by itself once its input
    // has closed: status 0, not killed by the app on its way out.
    int status = -1;
    pid_t ended = 0;
    EXPECT_TRUE(ombrafell_test::eventually([&] { return (ended = ::waitpid(server, &status, WNOHANG)) != 0; }, 30s));
    EXPECT_EQ(ended, server) << "the app ended its server itself before it ended";
    if (ended == server) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    ::kill(guest.pid, SIGKILL);
    ::waitpid(guest.pid, nullptr, 0);
    for (int fd : {guest.out, guest.err}) ::close(fd);
}

}  // namespace
