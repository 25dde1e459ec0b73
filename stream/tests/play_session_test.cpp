// A whole guest session in this process against `serve` on a private X server, on a device
// where neither the sound nor the gamepads can be opened, with a report file it cannot write:
// the session streams all the same, says once what it goes without, and ends with the file's
// error instead of its `ended` line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "stream/guest/play.hpp"
#include "stream/guest/render.hpp"
#include "stream/json.hpp"
#include "stream/log.hpp"
#include "stream/platform/events.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/interactive.hpp"
#include "stream/tests/support/paired_folders.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/tests/support/x_painter.hpp"
#include "stream/tests/support/xvfb.hpp"

// After the engine's headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using namespace ombrafell_stream;
namespace fs = std::filesystem;

constexpr auto patience = 60s;  // the engine runs under sanitizers on a loaded machine

// The pictures a second in a statistics line ("12 fps  libx264 ..."), as the window title
// shows it after the host's name; none before the first line.
std::optional<int> shown_fps(const std::string& title) {
    const auto bar = title.find(" | ");
    const auto fps = title.find(" fps ");
    if (bar == std::string::npos || fps == std::string::npos || fps < bar) return std::nullopt;
    return std::atoi(title.c_str() + bar + 3);
}

class PlaySession : public ombrafell_test::VulkanTest {};

TEST_F(PlaySession, WithoutSoundOrGamepadsItStreamsAndAReportItCannotWriteEndsItWithoutEnded) {
    auto screen = ombrafell_test::Xvfb::start(640, 360);
    if (!screen) GTEST_SKIP() << "Xvfb is not installed";
    ombrafell_test::TempDir dir;
    const fs::path host_data = fs::path(dir.path()) / "host", guest_data = fs::path(dir.path()) / "guest";
    ASSERT_TRUE(ombrafell_test::pair_folders(host_data, guest_data));

    auto env = ombrafell_test::validation_env(dir.path() + "/host-validation.log");
    env["HOME"] = dir.path();
    env["DISPLAY"] = screen->display();
    ombrafell_test::InteractiveProcess serve(
        ombrafell_test::engine_path(), {"--data-dir", host_data.string(), "serve", "--port", "0", "--name", "Host"}, env);
    auto ready = serve.read_line(patience);
    ASSERT_TRUE(ready) << serve.err();
    const auto port = json::parse(*ready)->value("port", 0);

    ::setenv("DISPLAY", screen->display().c_str(), 1);
    guest::PlayOptions options;
    options.address = "127.0.0.1:" + std::to_string(port);
    options.name = "Guest";
    options.data_folder = guest_data;
    options.report = fs::path(dir.path()) / "no such folder" / "report.json";
    options.codec = codec::Codec::h264;
    options.fps = 30;
    options.statistics = true;
    guest::Devices devices;
    devices.open_sound = []() -> Result<guest::Sound> { return Error("this FFmpeg build has no Opus decoder"); };
    devices.pad_loop = [](const std::vector<std::string>&, guest::Link&, guest::Shared&, pads::RumbleQueue&) -> Result<void> {
        return Error("starting SDL: no game controllers on this system");
    };

    // The user ends the stream once the window's title shows pictures coming.
    guest::STOP_REQUESTED.store(false);
    std::atomic<bool> done{false};
    int fps = 0;
    std::thread user([&] {
        ombrafell_test::XPainter x(screen->display());
        Display* d = XOpenDisplay(screen->display().c_str());
        ombrafell_test::eventually(
            [&] {
                if (done) return true;
                char* name = nullptr;
                std::string title;
                const auto window = x.top_window();
                if (window != 0 && XFetchName(d, window, &name) != 0 && name != nullptr) title = name;
                if (name != nullptr) XFree(name);
                fps = shown_fps(title).value_or(0);
                return fps > 0;
            },
            patience);
        if (d != nullptr) XCloseDisplay(d);
        ombrafell_test::keep_graphics_driver_loaded();
        guest::STOP_REQUESTED.store(true);
    });

    logging::Capture log;
    events::Capture lines;
    auto played = guest::play(options, devices);
    done = true;
    user.join();
    guest::STOP_REQUESTED.store(false);

    EXPECT_GT(fps, 0) << "no pictures shown";
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().chain().front(), "writing the report " + options.report->string());
    // One line: the stream began, and no end is announced.
    const auto out = lines.lines();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(json::parse(out[0])->value("event", ""), "streaming") << out[0];

    const auto no_sound = log.find("no sound on this device");
    ASSERT_EQ(no_sound.size(), 1u);
    EXPECT_EQ(no_sound[0].level, logging::Level::warn);
    EXPECT_EQ(no_sound[0].field("error"), "this FFmpeg build has no Opus decoder");
    const auto no_pads = log.find("controllers are not shared");
    ASSERT_EQ(no_pads.size(), 1u);
    EXPECT_EQ(no_pads[0].level, logging::Level::warn);
    EXPECT_EQ(no_pads[0].field("error"), "starting SDL: no game controllers on this system");

    ASSERT_TRUE(serve.write("{\"id\":1,\"cmd\":\"quit\"}\n"));
    EXPECT_TRUE(serve.read_line(patience));
    EXPECT_EQ(serve.wait(patience), 0) << serve.err();
    const auto host_log = dir.path() + "/host-validation.log";
    if (fs::exists(host_log)) {
        EXPECT_EQ(ombrafell_test::validation_errors(ombrafell_test::read_file(host_log)), "");
    }
}

}  // namespace
