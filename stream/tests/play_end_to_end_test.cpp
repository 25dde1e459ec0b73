// `serve` on one X display and `play` on another, each with a sound server of its own: the
// guest's window shows the host's screen with the statistics over it, the host's sound plays
// on the guest's device, a key typed into the guest's window and the guest's gamepad act on
// the host, and the End button ends the stream with the report written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "stream/json.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/interactive.hpp"
#include "stream/tests/support/pad_driver_host.hpp"
#include "stream/tests/support/paired_folders.hpp"
#include "stream/tests/support/pictures.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/pulse_server.hpp"
#include "stream/tests/support/sound_recorder.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/tests/support/x_painter.hpp"
#include "stream/tests/support/xvfb.hpp"

// After the engine's headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using namespace ombrafell_stream;
namespace fs = std::filesystem;
using ombrafell_test::eventually;
using ombrafell_test::InteractiveProcess;
using ombrafell_test::TempDir;

constexpr auto patience = 60s;  // both engines run under sanitizers on a loaded machine
constexpr int width = 1280, height = 720;
constexpr unsigned key_a = 38;  // X key code of the A key (scan code 0x1E)
constexpr std::uint8_t get_input_report = 0x05;  // a request on a virtual controller's socket

// A connection to an X display for looking at it and acting on it as a user would.
class XUser {
public:
    explicit XUser(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~XUser() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    XUser(const XUser&) = delete;
    XUser& operator=(const XUser&) = delete;
    Display* get() const { return display_; }

    std::string title(::Window window) {
        char* name = nullptr;
        std::string text;
        if (XFetchName(display_, window, &name) != 0 && name != nullptr) text = name;
        if (name != nullptr) XFree(name);
        return text;
    }

    // Where the window's top left corner sits on the screen.
    std::pair<int, int> position(::Window window) {
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return {x, y};
    }

    void key(unsigned code) {
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }
    void click(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
    }

private:
    Display* display_;
};

// An X client on the host's display that holds the keyboard focus in an invisible window and
// keeps the key presses it is sent.
class KeyWatcher {
public:
    explicit KeyWatcher(const std::string& display) : x_(display) {
        Display* d = x_.get();
        XSetWindowAttributes attributes{};
        attributes.event_mask = KeyPressMask;
        window_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                                &attributes);
        XMapWindow(d, window_);
        XSync(d, False);
        XSetInputFocus(d, window_, RevertToParent, CurrentTime);
        XSync(d, False);
    }
    // Whether a press of the key came.
    bool pressed(unsigned code) {
        Display* d = x_.get();
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == KeyPress) codes_.push_back(event.xkey.keycode);
        }
        return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
    }

private:
    XUser x_;
    ::Window window_ = 0;
    std::vector<unsigned> codes_;
};

// Luma of 0x..RRGGBB pixels in rows [top, bottom) of a picture `w` wide.
ombrafell_test::Bytes luma(const std::vector<std::uint32_t>& pixels, int w, int top, int bottom, int left,
                           int right) {
    ombrafell_test::Bytes y;
    for (int row = top; row < bottom; ++row) {
        for (int column = left; column < right; ++column) {
            const auto p = pixels[static_cast<std::size_t>(row) * w + column];
            const double value = 0.2126 * (p >> 16 & 0xFF) + 0.7152 * (p >> 8 & 0xFF) + 0.0722 * (p & 0xFF);
            y.push_back(static_cast<std::uint8_t>(std::lround(value)));
        }
    }
    return y;
}

// One second of 1 kHz at half scale, 48 kHz stereo float samples, as raw bytes.
std::string tone(double seconds) {
    const auto n = static_cast<std::size_t>(seconds * 48000);
    std::vector<float> samples;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
        samples.push_back(v);
        samples.push_back(v);
    }
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}

// Periods of the loud stretch of a recording that last one millisecond (at 48 kHz).
std::size_t kilohertz_periods(const std::vector<float>& left) {
    std::size_t periods = 0, last = 0;
    for (std::size_t i = 1; i < left.size(); ++i) {
        if (left[i - 1] < 0 && left[i] >= 0 && std::abs(left[i]) < 0.5f) {
            const std::size_t period = i - last;
            if (last != 0 && period >= 46 && period <= 50) ++periods;
            last = i;
        }
    }
    return periods;
}

std::vector<json::Value> json_lines(const std::string& text) {
    std::vector<json::Value> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse(line);
        EXPECT_TRUE(v.ok()) << line;
        if (v.ok()) lines.push_back(*v);
    }
    return lines;
}

// An Xbox Series input report carries the buttons at byte 14 (A is bit 0) and the left stick's
// x at bytes 1 and 2, offset by 32768.
bool holds_a_and_left_x_1000(const std::vector<std::uint8_t>& report) {
    return report.size() >= 17 && report[0] == 0x01 && (report[14] & 0x01) != 0 && report[1] == 0xE8 &&
           report[2] == 0x83;
}

class PlayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ombrafell_test::PulseServer::available()) GTEST_SKIP() << "no sound server installed";
        host_screen_ = ombrafell_test::Xvfb::start(width, height);
        guest_screen_ = ombrafell_test::Xvfb::start(width, height);
        if (!host_screen_ || !guest_screen_) GTEST_SKIP() << "Xvfb is not installed";
        host_sound_.start();
        guest_sound_.start();
        ASSERT_TRUE(ombrafell_test::pair_folders(host_data_, guest_data_));
    }

    std::map<std::string, std::string> env(const std::string& name, const ombrafell_test::Xvfb& screen,
                                           const ombrafell_test::PulseServer& sound) const {
        auto e = ombrafell_test::validation_env(dir_.path() + "/" + name + "-validation.log");
        e["HOME"] = dir_.path();
        e["DISPLAY"] = screen.display();
        e["PULSE_SERVER"] = sound.address();
        return e;
    }
    // With an X display, SDL opens a D-Bus connection that it keeps for the process's life: the
    // leak checker would end the guest with a failure status over blocks of SDL's and D-Bus's,
    // so it is off for the guest (its own code's leaks are checked by the unit tests).
    std::map<std::string, std::string> guest_env() const {
        auto e = env("guest", *guest_screen_, guest_sound_);
        const char* asan = std::getenv("ASAN_OPTIONS");
        e["ASAN_OPTIONS"] = asan != nullptr && *asan != '\0' ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
        return e;
    }
    std::string validation_errors(const std::string& name) const {
        return ombrafell_test::validation_errors(ombrafell_test::read_file(dir_.path() + "/" + name + "-validation.log"));
    }

    TempDir dir_;
    fs::path host_data_ = fs::path(dir_.path()) / "host";
    fs::path guest_data_ = fs::path(dir_.path()) / "guest";
    std::unique_ptr<ombrafell_test::Xvfb> host_screen_, guest_screen_;
    ombrafell_test::PulseServer host_sound_, guest_sound_;
};

TEST_F(PlayEndToEnd, TheGuestSeesHearsAndDrivesTheHostUntilItsEndButton) {
    // The host's screen moves until the test lets it rest.
    ombrafell_test::XPainter painter(host_screen_->display());
    ASSERT_TRUE(painter.ok());
    painter.put(ombrafell_test::moving_desktop(width, height, 0), 0, 0, width, height);
    // A failed assertion leaves the test with the painter still running: its stop request ends it.
    std::atomic<bool> moving{true};
    std::jthread paint([&](std::stop_token stop) {
        for (int t = 1; moving && !stop.stop_requested(); ++t) {
            painter.put(ombrafell_test::moving_desktop(width, height, t), 0, 0, width, height);
            std::this_thread::sleep_for(50ms);
        }
    });
    KeyWatcher keys(host_screen_->display());

    ombrafell_test::PadDriverHost driver(dir_.path());
    ASSERT_TRUE(driver.ready()) << driver.err();
    auto host_env = env("host", *host_screen_, host_sound_);
    host_env["OMBRAFELL_PAD_DRIVER"] = driver.socket();
    InteractiveProcess serve(ombrafell_test::engine_path(),
                             {"--data-dir", host_data_.string(), "serve", "--port", "0", "--name", "Host"}, host_env);
    auto ready = serve.read_line(patience);
    ASSERT_TRUE(ready) << serve.err();
    const auto port = json::parse(*ready)->value("port", 0);

    const std::string report = dir_.path() + "/report.json";
    InteractiveProcess play(OMBRAFELL_PLAY_WITH_PAD_EXE,
                            {"--data-dir", guest_data_.string(), "play", "127.0.0.1:" + std::to_string(port),
                             "--name", "Guest", "--codec", "h264", "--fps", "30", "--statistics", "--report", report},
                            guest_env());
    auto streaming = play.read_line(patience);
    ASSERT_TRUE(streaming) << play.err() << serve.err();
    auto streaming_line = json::parse(*streaming);
    ASSERT_TRUE(streaming_line.ok()) << *streaming;
    EXPECT_EQ((*streaming_line)["event"], "streaming");
    EXPECT_EQ((*streaming_line)["info"]["host"], "Host");
    EXPECT_EQ((*streaming_line)["info"]["encoder"], "libx264");
    EXPECT_EQ((*streaming_line)["info"]["width"], width);
    EXPECT_EQ((*streaming_line)["info"]["height"], height);

    // The guest's gamepad is a virtual controller on the host, holding what the guest holds.
    auto plugged = driver.next_event("plugged", patience);
    ASSERT_TRUE(plugged) << driver.err() << serve.err();
    ombrafell_test::HidProgram game((*plugged)["socket"].get<std::string>());
    ASSERT_TRUE(game.connected());
    const bool held = eventually(
        [&] {
            std::this_thread::sleep_for(20ms);
            auto current = game.request(get_input_report, {0x01, 17, 0});
            return current && current->status == 0 && holds_a_and_left_x_1000(current->bytes);
        },
        patience);
    EXPECT_TRUE(held) << "no report of the host's controller carries the guest's pad";

    // A key typed into the guest's window reaches the host's focused X client.
    XUser guest_user(guest_screen_->display());
    ombrafell_test::XPainter guest_view(guest_screen_->display());
    ::Window window = 0;
    ASSERT_TRUE(eventually([&] { return (window = guest_view.top_window()) != 0; }, patience));
    XSetInputFocus(guest_user.get(), window, RevertToParent, CurrentTime);
    guest_user.key(key_a);
    EXPECT_TRUE(eventually([&] { return keys.pressed(key_a); }, patience)) << serve.err();

    // A tone played on the host's output device is heard on the guest's.
    ombrafell_test::SoundRecorder at_guest(guest_sound_.audio());
    ombrafell_test::write_file(dir_.path() + "/tone.raw", tone(3.0));
    ombrafell_test::ProcessOptions pacat;
    pacat.timeout = patience;
    auto played = ombrafell_test::run_process(
        "/usr/bin/pacat", {"--playback", "--server=" + host_sound_.address(), "--device=ombrafell_test", "--raw",
                           "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=200",
                           dir_.path() + "/tone.raw"},
        pacat);
    EXPECT_EQ(played.exit_status, 0) << played.err;
    EXPECT_TRUE(eventually([&] { return kilohertz_periods(at_guest.left()) >= 500; }, patience))
        << "1 kHz periods heard on the guest's device: " << kilohertz_periods(at_guest.left());

    // Once the host's screen rests, the guest's window shows it. The statistics panel covers
    // part of the window's top left: the picture is compared below it, and the panel is seen
    // where the two differ.
    moving = false;
    paint.join();
    int hw = 0, hh = 0;
    const auto host_pixels = painter.grab(hw, hh);
    ASSERT_EQ(hw, width);
    ASSERT_EQ(hh, height);
    double below = 0, panel = 0;
    std::string title;
    int w = 0, h = 0;
    const bool shown = eventually(
        [&] {
            const auto guest_pixels = guest_view.grab_window(window, w, h);
            if (w != width || h != height || guest_pixels.empty()) return false;
            below = ombrafell_test::psnr(luma(host_pixels, width, height / 2, height, 0, width),
                                         luma(guest_pixels, width, height / 2, height, 0, width));
            panel = ombrafell_test::psnr(luma(host_pixels, width, 16, 64, 20, 180),
                                         luma(guest_pixels, width, 16, 64, 20, 180));
            title = guest_user.title(window);
            return below >= 30 && panel < 20 && title.find(" fps ") != std::string::npos;
        },
        patience);
    EXPECT_TRUE(shown) << "window " << w << "x" << h << ", picture " << below << " dB, panel area " << panel
                       << " dB, title \"" << title << "\"";
    EXPECT_EQ(title.rfind("Host | ", 0), 0u) << title;

    // The End button sits 16 pixels in from the picture's top right corner.
    const auto [x, y] = guest_user.position(window);
    guest_user.click(x + width - 16 - 10, y + 16 + 22);
    const auto rest = play.read_rest(patience);
    EXPECT_EQ(play.wait(patience), 0) << play.err();
    const auto lines = json_lines(rest);
    ASSERT_EQ(lines.size(), 1u) << rest << play.err();
    EXPECT_EQ(lines[0], (json::Value{{"event", "ended"}, {"reason", "you ended the stream"}}));

    auto written = json::parse(ombrafell_test::read_file(report));
    ASSERT_TRUE(written.ok()) << ombrafell_test::read_file(report);
    EXPECT_EQ((*written)["info"], (*streaming_line)["info"]);
    EXPECT_TRUE((*written)["frames_lost"].is_number_unsigned());
    EXPECT_TRUE((*written)["present_mode"] == "MAILBOX" || (*written)["present_mode"] == "IMMEDIATE" ||
                (*written)["present_mode"] == "FIFO")
        << (*written)["present_mode"];
    for (const char* stage : {"host", "network", "decode", "display", "total"}) {
        SCOPED_TRACE(stage);
        const auto& summary = (*written)["stages"][stage];
        EXPECT_GT(summary.value("count", 0), 0);
        for (const char* key : {"mean_ms", "p50_ms", "p95_ms", "p99_ms", "max_ms"}) {
            EXPECT_TRUE(summary.contains(key) && summary[key].is_number()) << key;
        }
    }
    EXPECT_GT((*written)["stages"]["total"]["p50_ms"].get<double>(), 0.0);

    ASSERT_TRUE(serve.write("{\"id\":1,\"cmd\":\"quit\"}\n"));
    EXPECT_TRUE(serve.read_line(patience));
    EXPECT_EQ(serve.wait(patience), 0) << serve.err();
    EXPECT_EQ(validation_errors("host"), "");
    EXPECT_EQ(validation_errors("guest"), "");
}

}  // namespace
