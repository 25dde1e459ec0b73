// A whole guest session in this process against `serve` on a private X server, on a device
// where neither the sound nor the gamepads can be opened: with a report file it cannot write,
// the session streams all the same, says once what it goes without, and ends with the file's
// error instead of its `ended` line; while it streams, its socket hears its host alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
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

// Whether the system refuses a datagram sent from 127.0.0.2 to 127.0.0.1:`port`, within
// `limit`: no socket there takes it, and its refusal (ICMP port unreachable) comes back to the
// sender as ECONNREFUSED. A datagram that some socket took brings no answer.
bool refused_from_another_address(std::uint16_t port, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    bool refused = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const std::uint8_t video = 1;
        while (!refused && std::chrono::steady_clock::now() < deadline) {
            if (::send(fd, &video, 1, 0) < 0 && errno == ECONNREFUSED) refused = true;
            pollfd p{fd, POLLIN, 0};
            if (!refused && ::poll(&p, 1, 100) > 0) {
                std::uint8_t answer = 0;
                refused = ::recv(fd, &answer, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
            }
        }
    }
    ::close(fd);
    return refused;
}

// A guest session in this process against `serve` on a private X server, on a device where
// neither the sound nor the gamepads can be opened.
class PlaySession : public ombrafell_test::VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        screen_ = ombrafell_test::Xvfb::start(640, 360);
        if (!screen_) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(ombrafell_test::pair_folders(host_data_, guest_data_));

        auto env = ombrafell_test::validation_env(host_log());
        env["HOME"] = dir_.path();
        env["DISPLAY"] = screen_->display();
        serve_.emplace(ombrafell_test::engine_path(),
                       std::vector<std::string>{"--data-dir", host_data_.string(), "serve", "--port", "0", "--name",
                                                "Host"},
                       env);
        auto ready = serve_->read_line(patience);
        ASSERT_TRUE(ready) << serve_->err();
        const auto port = json::parse(*ready)->value("port", 0);

        ::setenv("DISPLAY", screen_->display().c_str(), 1);
        options_.address = "127.0.0.1:" + std::to_string(port);
        options_.name = "Guest";
        options_.data_folder = guest_data_;
        options_.codec = codec::Codec::h264;
        options_.fps = 30;
        options_.statistics = true;
        devices_.open_sound = []() -> Result<guest::Sound> { return Error("this FFmpeg build has no Opus decoder"); };
        devices_.pad_loop = [](const std::vector<std::string>&, guest::Link&, guest::Shared&,
                               pads::RumbleQueue&) -> Result<void> {
            return Error("starting SDL: no game controllers on this system");
        };
    }

    // Runs the session until the window's title shows pictures coming, then `streaming` (on
    // another thread), and then the user ends the stream. The session's result; `fps_` holds
    // the pictures a second the title showed.
    Result<void> play_until_pictures(const std::function<void()>& streaming) {
        guest::STOP_REQUESTED.store(false);
        std::atomic<bool> done{false};
        std::thread user([&] {
            ombrafell_test::XPainter x(screen_->display());
            Display* d = XOpenDisplay(screen_->display().c_str());
            ombrafell_test::eventually(
                [&] {
                    if (done) return true;
                    char* name = nullptr;
                    std::string title;
                    const auto window = x.top_window();
                    if (window != 0 && XFetchName(d, window, &name) != 0 && name != nullptr) title = name;
                    if (name != nullptr) XFree(name);
                    fps_ = shown_fps(title).value_or(0);
                    return fps_ > 0;
                },
                patience);
            if (d != nullptr) XCloseDisplay(d);
            ombrafell_test::keep_graphics_driver_loaded();
            if (!done && fps_ > 0) streaming();
            guest::STOP_REQUESTED.store(true);
        });
        auto played = guest::play(options_, devices_);
        done = true;
        user.join();
        guest::STOP_REQUESTED.store(false);
        return played;
    }

    // Asks `serve` to quit, checks that it ended well and drew without validation errors.
    void quit_serve(int id) {
        ASSERT_TRUE(serve_->write("{\"id\":" + std::to_string(id) + ",\"cmd\":\"quit\"}\n"));
        EXPECT_TRUE(serve_->read_line(patience));
        EXPECT_EQ(serve_->wait(patience), 0) << serve_->err();
        if (fs::exists(host_log())) {
            EXPECT_EQ(ombrafell_test::validation_errors(ombrafell_test::read_file(host_log())), "");
        }
    }

    std::string host_log() const { return dir_.path() + "/host-validation.log"; }

    ombrafell_test::TempDir dir_;
    const fs::path host_data_ = fs::path(dir_.path()) / "host";
    const fs::path guest_data_ = fs::path(dir_.path()) / "guest";
    std::unique_ptr<ombrafell_test::Xvfb> screen_;
    std::optional<ombrafell_test::InteractiveProcess> serve_;
    guest::PlayOptions options_;
    guest::Devices devices_;
    int fps_ = 0;
};

TEST_F(PlaySession, WithoutSoundOrGamepadsItStreamsAndAReportItCannotWriteEndsItWithoutEnded) {
    options_.report = fs::path(dir_.path()) / "no such folder" / "report.json";
    logging::Capture log;
    events::Capture lines;
    auto played = play_until_pictures([] {});

    EXPECT_GT(fps_, 0) << "no pictures shown";
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().chain().front(), "writing the report " + options_.report->string());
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

    quit_serve(1);
}

// While the session streams, its socket takes datagrams from its host alone: the system
// refuses one from another address at the guest's port before any socket takes it, so it
// never reaches the guest's receive thread or its handler.
TEST_F(PlaySession, WhileItStreamsItsSocketRefusesDatagramsFromAnyAddressButTheHosts) {
    std::optional<std::uint16_t> guest_port;
    bool refused = false;
    auto played = play_until_pictures([&] {
        if (!serve_->write("{\"id\":1,\"cmd\":\"status\"}\n")) return;
        auto reply = serve_->read_line(patience);
        if (!reply) return;
        auto status = json::parse(*reply);
        if (!status.ok() || (*status)["status"]["sessions"].size() != 1) return;
        const auto address = (*status)["status"]["sessions"][0].value("address", std::string());
        const auto colon = address.rfind(':');
        if (colon == std::string::npos) return;
        guest_port = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
        refused = refused_from_another_address(*guest_port, 15s);
    });

    EXPECT_TRUE(played) << played.error().to_string();
    ASSERT_TRUE(guest_port) << "serve showed no streaming guest";
    EXPECT_TRUE(refused) << "a datagram from 127.0.0.2 found a socket at the guest's port " << *guest_port;
    quit_serve(2);
}

}  // namespace
