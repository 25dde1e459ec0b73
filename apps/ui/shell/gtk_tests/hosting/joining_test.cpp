// Two copies of the app on one X display, each installed beside its engine with a data folder
// of its own: one hosts (the set-up's stand-ins on its path), the other joins it at 127.0.0.1,
// pairs with the PIN the host shows and streams with the engine's `play`. Both are driven with
// key presses in their windows, as two people would, under a window manager; each run is in a
// private network namespace, where the streaming port is the test's alone.
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "apps/ui/shell/gtk_tests/app_process.hpp"
#include "apps/ui/shell/gtk_tests/hosting/rig.hpp"
#include "apps/ui/shell/gtk_tests/page.hpp"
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
using ombrafell_app_test::arrow_to;
using ombrafell_app_test::press_on;
using ombrafell_app_test::RunningApp;
using ombrafell_app_test::shown;
using ombrafell_app_test::shown_eventually;
using ombrafell_app_test::wait_focus;
using ombrafell_app_test::XDisplay;

// Room for the two app windows side by side, with their title bars.
constexpr int screen_width = 2600, screen_height = 1000;
const std::string guest_name = "Sofa Laptop";
const std::string host_address = "127.0.0.1";

std::string output(const std::string& name) { return std::string(OMBRAFELL_TEST_OUTPUT) + "/" + name; }

// The label and value pairs of a guest's details on the host screen.
Json session_details(RunningApp& host) {
    return host.eval(
        "const t = document.querySelector('[data-test=session-table]'); if (!t) return null;"
        "return Object.fromEntries([...t.querySelectorAll('tr')].map((r) =>"
        " [r.querySelector('th').textContent.trim(), r.querySelector('td').textContent.trim()]));");
}

class Joining : public ::testing::Test {
protected:
    void SetUp() override {
        inside_ = ombrafell_core::test::in_private_network();
        if (!inside_) return;
        xvfb_ = ombrafell_test::Xvfb::start(screen_width, screen_height);
        if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
        window_manager_ = ombrafell_app_test::WindowManager::start(xvfb_->display());
        if (!window_manager_) GTEST_SKIP() << "openbox is not installed";
        x_ = std::make_unique<XDisplay>(xvfb_->display());
        x_->set_primary(true);
        ASSERT_TRUE(ombrafell_test::eventually(
            [&] { return !x_->atom_list(DefaultRootWindow(x_->get()), "_NET_SUPPORTED").empty(); }));
        // The apps' engine children come to this process when an app ends, so that the test
        // can end them too.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

        // A host set up before: the firewall rule and the driver are there.
        ombrafell_app_test::install_app(stand_ins_.app());
        ombrafell_app_test::set_up_before(stand_ins_);
        host_env_ = ombrafell_app_test::hosting_environment(host_home_.path(), xvfb_->display());
        // The notice stays until the test has looked at it, however busy the machine.
        host_env_["OMBRAFELL_TEST_NOTICE_SHOWN_MS"] = "300000";
        ombrafell_app_test::install_app(guest_folder_.path());
        guest_env_ = ombrafell_app_test::app_environment(guest_home_.path(), xvfb_->display());
    }

    void TearDown() override {
        stop(guest_);
        stop(host_);
    }

    // Ends the app and every process it started, by process id.
    static void stop(std::unique_ptr<RunningApp>& app) {
        if (!app) return;
        const auto started = ombrafell_core::test::children(app->pid());
        app.reset();  // killed and waited for; its children are now this process's
        for (pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    Json guest_settings() const {
        const auto path = fs::path(guest_home_.path()) / "Ombrafell" / "settings.json";
        if (!fs::exists(path)) return Json::object();
        return Json::parse(ombrafell_test::read_file(path.string()), nullptr, false);
    }
    // Waits until the guest's settings file holds `value` at `pointer`.
    bool guest_saved(const std::string& pointer, const Json& value) {
        const Json::json_pointer at(pointer);
        return ombrafell_test::eventually([&] {
            const Json s = guest_settings();
            return s.is_object() && s.contains(at) && s[at] == value;
        }, 60s);
    }

    // Both windows as they are now, as PNG files in the test's output folder.
    void screenshots(const std::string& moment, Window host_main, Window guest_main) {
        for (const auto& [who, window] : {std::pair{"host", host_main}, std::pair{"guest", guest_main}}) {
            const std::string path = output("app-join-" + moment + "-" + who + ".png");
            EXPECT_TRUE(x_->save_png(window, path)) << "the window shows one flat colour: " << path;
        }
    }

    bool inside_ = false;
    std::unique_ptr<ombrafell_test::Xvfb> xvfb_;
    std::unique_ptr<ombrafell_app_test::WindowManager> window_manager_;
    std::unique_ptr<XDisplay> x_;
    ombrafell_core::test::SetupStandIns stand_ins_;
    ombrafell_test::TempDir host_home_;
    ombrafell_test::TempDir guest_home_;
    ombrafell_test::TempDir guest_folder_;
    std::map<std::string, std::string> host_env_;
    std::map<std::string, std::string> guest_env_;
    std::unique_ptr<RunningApp> host_;
    std::unique_ptr<RunningApp> guest_;
};

TEST_F(Joining, AGuestAppPairsWithAHostAppStreamsAndStops) {
    if (!inside_) return;
    XDisplay& x = *x_;
    {
        auto host = std::async(std::launch::async, [&] {
            return std::make_unique<RunningApp>((stand_ins_.app() / "ombrafell-app").string(), host_env_,
                                                host_home_.path());
        });
        auto guest = std::async(std::launch::async, [&] {
            return std::make_unique<RunningApp>((fs::path(guest_folder_.path()) / "ombrafell-app").string(),
                                                guest_env_, guest_home_.path());
        });
        host_ = host.get();
        guest_ = guest.get();
    }
    RunningApp& host = *host_;
    RunningApp& guest = *guest_;
    wait_focus(host, "start-host");
    wait_focus(guest, "start-host");
    std::optional<Window> host_window, guest_window;
    ASSERT_TRUE(ombrafell_test::eventually([&] {
        host_window = x.find_by_role("main", host.pid());
        guest_window = x.find_by_role("main", guest.pid());
        return host_window && guest_window;
    }));
    const Window host_main = *host_window, guest_main = *guest_window;
    // The two windows side by side, the host's on the left, above where notices show.
    x.move(host_main, 0, 0);
    x.move(guest_main, 1300, 0);
    ASSERT_TRUE(ombrafell_test::eventually(
        [&] { return x.geometry(host_main).x < 20 && x.geometry(guest_main).x >= 1300; }));

    // The guest's user gives this PC a name first: Settings, "Your name", Enter.
    x.focus(guest_main);
    ASSERT_TRUE(press_on(guest, x, "[data-test=rail-settings]"));
    wait_focus(guest, "settings-optimize");  // the new screen is in place
    ASSERT_TRUE(arrow_to(guest, x, "[data-test=settings-name]"));
    x.type(guest_name);
    x.press(XK_Return);
    EXPECT_TRUE(guest_saved("/displayName", guest_name)) << guest_settings().dump();

    // The host's user starts hosting: Home's "Host", then "Start hosting"; a PIN shows.
    x.focus(host_main);
    x.press(XK_Return);
    wait_focus(host, "host-start");
    x.press(XK_Return);
    const Json pin = host.eval_until(
        "const d = [...document.querySelectorAll('[data-test=pin-digits] .digit')].map((e) => e.textContent).join('');"
        "return /^[0-9]{6}$/.test(d) ? d : null;");
    ASSERT_TRUE(pin.is_string());
    ASSERT_EQ(ombrafell_app_test::engine_runs(host.pid(), "serve").size(), 1u);

    // The guest's user joins: the address on the keypad, "Connect"; not paired yet, so the PIN.
    x.focus(guest_main);
    ASSERT_TRUE(press_on(guest, x, "[data-test=rail-join]"));
    wait_focus(guest, "join-address-field");
    std::string typed;
    for (const char c : host_address) {
        const std::string key = c == '.' ? "Dot" : std::string(1, c);
        ASSERT_TRUE(press_on(guest, x, "[data-test=join-address] .key[aria-label='" + key + "']")) << typed;
        typed += c;
        EXPECT_EQ(guest.eval_until("const v = document.querySelector('[data-test=join-address-field]').value;"
                                   "return v === " + Json(typed).dump() + " ? v : null;"),
                  typed);
    }
    ASSERT_TRUE(press_on(guest, x, "[data-test=join-address] .submit"));
    EXPECT_EQ(shown_eventually(guest, "[data-test=join-pin] .lead"),
              "Enter the PIN shown on your friend's Host screen.");
    EXPECT_EQ(shown(guest, "h1"), "Pair with the host");

    // The host's PIN on the guest's keypad, then "Pair".
    typed.clear();
    for (const char digit : pin.get<std::string>()) {
        ASSERT_TRUE(press_on(guest, x, "[data-test=join-pin] .key[aria-label='" + std::string(1, digit) + "']"));
        typed += digit;
        EXPECT_EQ(guest.eval_until("const d = [...document.querySelectorAll('[data-test=pin-boxes] .box')]"
                                   ".map((e) => e.textContent.trim()).join('');"
                                   "return d === " + Json(typed).dump() + " ? d : null;"),
                  typed);
    }
    ASSERT_TRUE(press_on(guest, x, "[data-test=join-pin] .submit"));

    // The host asks its user, with the guest's name, on its screen and in a notice.
    EXPECT_EQ(host.eval_until("return document.querySelector('[data-test=asking-name]')?.textContent ?? null"),
              guest_name);
    EXPECT_EQ(shown(host, "[data-test=pin-asking] .eyebrow"), "Someone typed the PIN");
    EXPECT_EQ(host.eval_until("return document.querySelector('[data-test=title]')?.textContent ?? null", "notice"),
              guest_name + " wants to join");
    EXPECT_EQ(shown(guest, "[data-test=join-pairing] .busy-title"), "Pairing…");
    x.focus(host_main);
    wait_focus(host, "asking-allow");
    EXPECT_EQ(x.cardinal(host_main, "WM_STATE", "WM_STATE"), NormalState);
    host.eval("await new Promise((r) => setTimeout(r, 300)); return null;");  // the focus ring drawn
    screenshots("asking", host_main, guest_main);
    EXPECT_TRUE(x.screen().write_png(output("app-join-asking-screen.png")));

    // "Allow": the guest pairs and goes on to stream with the engine's `play`.
    x.press(XK_Return);
    EXPECT_EQ(shown_eventually(guest, "[data-test=join-streaming] .busy-title"), "Playing on " + host_address);
    std::vector<std::pair<pid_t, std::vector<std::string>>> plays;
    ASSERT_TRUE(ombrafell_test::eventually([&] {
        return !(plays = ombrafell_app_test::engine_runs(guest.pid(), "play")).empty();
    }));
    ASSERT_EQ(plays.size(), 1u);
    const pid_t play = plays[0].first;
    EXPECT_EQ(host.eval_until("return document.querySelector('[data-test=friend-name]')?.textContent ?? null"),
              guest_name);

    // Once the guest streams, the host's window gets out of the way, and its screen shows who
    // is playing with the stream's figures.
    EXPECT_TRUE(ombrafell_test::eventually(
        [&] { return x.cardinal(host_main, "WM_STATE", "WM_STATE") == IconicState; }, 60s))
        << "the host's window was not minimised";
    EXPECT_EQ(host.eval_until("return document.querySelector('[data-test=session-guest]')?.textContent ?? null"),
              guest_name);
    EXPECT_EQ(shown(host, "[data-test=sessions-count]"), "1");
    const Json chips =
        host.eval_until("const c = [...document.querySelectorAll('[data-test=sessions-chips] .figure')]"
                        ".map((e) => e.textContent.trim()); return c.length ? c : null;");
    ASSERT_EQ(chips.size(), 5u) << chips.dump();
    EXPECT_TRUE(std::regex_match(chips[0].get<std::string>(), std::regex("[0-9]+×[0-9]+"))) << chips.dump();
    EXPECT_TRUE(std::regex_match(chips[1].get<std::string>(), std::regex("[0-9]+ fps"))) << chips.dump();
    EXPECT_TRUE(chips[2] == "H.264" || chips[2] == "HEVC") << chips.dump();
    EXPECT_TRUE(std::regex_match(chips[3].get<std::string>(), std::regex("[0-9]+\\.[0-9] Mbit/s"))) << chips.dump();
    EXPECT_EQ(chips[4], "Automatic");
    EXPECT_TRUE(std::regex_match(shown(host, "[data-test=session-line]").get<std::string>(),
                                 std::regex(guest_name + " · Home network · [0-9]+\\.[0-9] Mbit/s arriving.*")))
        << shown(host, "[data-test=session-line]");

    // The host's user brings the window back and opens the guest's details; the window stays up
    // while the host screen goes on polling (minimised once, not at every poll).
    x.activate(host_main);
    ASSERT_TRUE(ombrafell_test::eventually(
        [&] { return x.cardinal(host_main, "WM_STATE", "WM_STATE") == NormalState; }));
    x.focus(host_main);
    ASSERT_TRUE(press_on(host, x, "[data-test=session-details]"));
    ASSERT_EQ(host.eval_until("return document.querySelector('[data-test=session-table]') ? true : null;"), true);
    const Json details = session_details(host);
    EXPECT_TRUE(std::regex_match(details.value("Picture", ""), std::regex("[0-9]+×[0-9]+, [0-9]+ fps.*")))
        << details.dump();
    EXPECT_TRUE(std::regex_match(details.value("Connection", ""),
                                 std::regex("Home network, 127\\.0\\.0\\.1:[0-9]+; queueing adds [0-9.]+ ms")))
        << details.dump();
    EXPECT_TRUE(x.save_png(host_main, output("app-join-playing-host.png")));
    std::vector<std::string> playing_for{details.value("Playing for", "")};
    EXPECT_TRUE(ombrafell_test::eventually([&] {
        const std::string now = session_details(host).value("Playing for", "");
        if (now != playing_for.back()) playing_for.push_back(now);
        return playing_for.size() >= 3;
    }, 60s)) << "the host screen stopped polling";
    EXPECT_EQ(x.cardinal(host_main, "WM_STATE", "WM_STATE"), NormalState) << "minimised again while polling";

    // "Stop stream" on the guest ends `play` at once, and the stream ends without an error.
    x.focus(guest_main);
    wait_focus(guest, "join-stop");
    // When the page takes the press, by the wall clock that this process reads too.
    guest.eval("window.__clicked = null; document.querySelector('[data-test=join-stop]')"
               ".addEventListener('click', () => { window.__clicked = Date.now(); }, true); return null;");
    const auto pressed = std::chrono::system_clock::now();
    x.press(XK_Return);
    EXPECT_TRUE(ombrafell_test::eventually([&] { return !ombrafell_core::test::exists(play); }, 30s));
    const auto ended = std::chrono::system_clock::now();
    const auto clicked = std::chrono::system_clock::time_point(std::chrono::milliseconds(
        guest.eval_until("return window.__clicked").get<long long>()));
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(ended - clicked);
    const auto since_press = std::chrono::duration_cast<std::chrono::milliseconds>(ended - pressed);
    std::fprintf(stderr, "\"Stop stream\": `play` ended %lld ms after the page took the press (%lld ms after the key)\n",
                 static_cast<long long>(taken.count()), static_cast<long long>(since_press.count()));
    // Within 200 ms on a machine at rest; the bound leaves room for a loaded one, where the
    // killed process's own teardown waits for the processor.
    EXPECT_LT(taken, 2s);
    EXPECT_EQ(shown_eventually(guest, "[data-test=join-ended-lead]"), "The stream ended.");
    EXPECT_EQ(shown(guest, "[data-test=toast]"), nullptr);

    // Home lists the host under "Join again".
    ASSERT_TRUE(press_on(guest, x, "[data-test=join-home]"));
    wait_focus(guest, "start-host");
    EXPECT_EQ(shown_eventually(guest, "[data-test=join-again] h2"), "Join again");
    EXPECT_EQ(guest.eval("return [...document.querySelectorAll('[data-test=start-chip]')].map((e) => e.textContent.trim());"),
              Json::array({host_address}));

    // One more settings change keeps the host among the recent and the paired ones.
    ASSERT_TRUE(press_on(guest, x, "[data-test=rail-settings]"));
    wait_focus(guest, "settings-optimize");
    ASSERT_TRUE(press_on(guest, x, "[aria-label='Favor'] .segment:nth-child(2)"));
    EXPECT_TRUE(guest_saved("/stream/favor", "quality")) << guest_settings().dump();
    const Json saved = guest_settings();
    EXPECT_EQ(saved.value("recentHosts", Json()), Json::array({host_address})) << saved.dump();
    EXPECT_EQ(saved.value("pairedHosts", Json()), Json::array({host_address})) << saved.dump();
    EXPECT_EQ(saved.value("displayName", Json()), guest_name) << saved.dump();

    // The end: the guest at Home, the host sharing with its friend listed (the guest's session
    // there lasts until the connection's idle limit: the killed `play` could not close it).
    ASSERT_TRUE(press_on(guest, x, "[data-test=rail-start]"));
    wait_focus(guest, "start-host");
    EXPECT_EQ(shown_eventually(guest, "[data-test=join-again] h2"), "Join again");
    guest.eval("await new Promise((r) => setTimeout(r, 300)); return null;");
    screenshots("end", host_main, guest_main);
}

}  // namespace
