// `serve` streaming a real screen: an X server with a picture on it, the engine capturing,
// converting and encoding it, and the test guest decoding what arrives and comparing it with
// the screen; and the ways `serve` ends when the screen cannot be captured.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "stream/json.hpp"
#include "stream/tests/support/interactive.hpp"
#include "stream/tests/support/paired_folders.hpp"
#include "stream/tests/support/pictures.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/tests/support/x_painter.hpp"
#include "stream/tests/support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ombrafell_stream;
namespace fs = std::filesystem;
using ombrafell_test::TempDir;

constexpr auto patience = 120s;  // the engine and the guest decode under sanitizers
// The guest asks for this same height, and the decoded frames are compared at this size.
constexpr int screen_width = 640, screen_height = 360;

// Reads a whole file into a string. A file that cannot be opened yields an empty string, which
// validation_errors then sees as no errors.
std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parses each line on its own and skips lines that are not JSON, so one malformed line does not
// hide the events around it.
std::vector<json::Value> json_lines(const std::string& text) {
    std::vector<json::Value> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse(line);
        if (v.ok()) lines.push_back(*v);
    }
    return lines;
}

// Each test gets a 640x360 Xvfb with a painted picture over the whole screen, and host and guest
// data folders that are paired before the test body runs.
class ScreenStream : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb_ = ombrafell_test::Xvfb::start(screen_width, screen_height);
        if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
        painter_ = std::make_unique<ombrafell_test::XPainter>(xvfb_->display());
        ASSERT_TRUE(painter_->ok());
        // The picture covers the full screen, so every decoded pixel has something to be compared
        // with.
        painter_->put(ombrafell_test::moving_desktop(screen_width, screen_height, 3), 0, 0, screen_width, screen_height);
        host_data_ = fs::path(dir_.path()) / "host";
        guest_data_ = fs::path(dir_.path()) / "guest";
        ASSERT_TRUE(ombrafell_test::pair_folders(host_data_, guest_data_));
    }

    // The engine's environment: this test's X display, and Vulkan's validation layer on.
    std::map<std::string, std::string> host_env() const {
        // The validation layer writes to validation_log, which the test reads after the engine
        // exits. Pointing HOME at the temp directory keeps the engine's files inside it.
        auto env = ombrafell_test::validation_env(validation_log());
        env["HOME"] = dir_.path();
        env["DISPLAY"] = xvfb_->display();
        return env;
    }
    std::string validation_log() const { return dir_.path() + "/validation.log"; }

    // One stream of the test guest: its "received" line.
    json::Value stream(std::uint16_t port, const std::vector<std::string>& extra) {
        ombrafell_test::ProcessOptions options;
        options.env = {{"HOME", dir_.path()}};
        options.timeout = patience;
        std::vector<std::string> args{"127.0.0.1:" + std::to_string(port), "--data-dir", guest_data_.string(),
                                      "--codec", "h264", "--height", std::to_string(screen_height), "--fps", "10",
                                      "--kbps", "4000", "--decode", "--compare-display", xvfb_->display()};
        // Extra flags go after the fixed ones.
        args.insert(args.end(), extra.begin(), extra.end());
        auto guest = ombrafell_test::run_process(OMBRAFELL_TEST_GUEST_EXE, args, options);
        EXPECT_EQ(guest.exit_status, 0) << guest.out << guest.err;
        const auto lines = json_lines(guest.out);
        for (const auto& line : lines) {
            if (line.value("event", "") == "received") return line;
        }
        ADD_FAILURE() << "no report from the guest: " << guest.out << guest.err;
        return json::Value::object();
    }

    TempDir dir_;
    std::unique_ptr<ombrafell_test::Xvfb> xvfb_;
    std::unique_ptr<ombrafell_test::XPainter> painter_;
    fs::path host_data_, guest_data_;
};

TEST_F(ScreenStream, TheGuestDecodesTheScreenFromFrameZeroOnEveryStart) {
    ombrafell_test::InteractiveProcess serve(
        ombrafell_test::engine_path(), {"--data-dir", host_data_.string(), "serve", "--port", "0", "--name", "Host"},
        host_env());
    // serve's first stdout line is its ready JSON. With --port 0 the system picks the port, and
    // the ready line carries it.
    auto ready = serve.read_line(patience);
    ASSERT_TRUE(ready) << serve.err();
    auto ready_value = json::parse(*ready);
    ASSERT_TRUE(ready_value.ok()) << *ready;
    // A missing port reads as 0, and the guest would then fail to connect.
    const auto port = ready_value->value("port", std::uint16_t{0});

    // The first stream asks for a key frame half way.
    const auto first = stream(port, {"--seconds", "2", "--keyframe-after", "1"});
    EXPECT_EQ(first["first_number"], 0) << first.dump();
    EXPECT_EQ(first["first_is_keyframe"], true);
    // Over 2 seconds at 10 fps up to about 20 frames fit, and the check asks for at least 5
    // decoded without errors.
    EXPECT_GE(first["decoded"].get<std::uint64_t>(), 5u) << first.dump();
    EXPECT_EQ(first["decode_errors"], 0) << first.dump();
    EXPECT_EQ(first["width"], screen_width);
    EXPECT_EQ(first["height"], screen_height);
    ASSERT_TRUE(first.contains("psnr_db")) << first.dump();
    // The decoded picture must match the display to at least 30 dB PSNR.
    EXPECT_GE(first["psnr_db"].get<double>(), 30.0) << first.dump();
    // The stream's own key frame, then the one asked for: the screen is still, so nothing else
    // makes the encoder send one.
    const auto& keys = first["keyframe_numbers"];
    ASSERT_GE(keys.size(), 2u) << first.dump();
    EXPECT_EQ(keys[0], 0);
    // A second key frame numbered above 0 is the one requested with --keyframe-after.
    EXPECT_GT(keys[1].get<std::uint64_t>(), 0u);

    // A new stream is a new pipeline: numbered from 0 again, starting with a key frame.
    const auto second = stream(port, {"--seconds", "1"});
    EXPECT_EQ(second["first_number"], 0) << second.dump();
    EXPECT_EQ(second["first_is_keyframe"], true);
    EXPECT_GE(second["decoded"].get<std::uint64_t>(), 2u);

    // quit gets one reply line and then the engine exits with 0.
    serve.write("{\"id\":1,\"cmd\":\"quit\"}\n");
    EXPECT_TRUE(serve.read_line(patience));
    EXPECT_EQ(serve.wait(patience), 0);
    // The engine's stderr must show the pipeline started at least once.
    EXPECT_NE(serve.err().find("stream pipeline started"), std::string::npos);
    // The validation log must hold no errors. A missing log reads as empty and passes.
    EXPECT_EQ(ombrafell_test::validation_errors(read_all(validation_log())), "");
}

// Each case runs serve to completion with a screen it cannot capture. It must exit with 1 and
// print exactly one JSON error line whose message starts "could not capture screen N: ".
TEST_F(ScreenStream, ServeEndsWhenItsScreenCannotBeCaptured) {
    struct Case {
        const char* what;
        std::optional<std::string> display;
        std::vector<std::string> options;
        std::string screen;
        std::string names;  // how the message names the display it tried; empty: not at all
    };
    const Case cases[] = {
        {"a screen the display does not have", xvfb_->display(), {"--screen", "3"}, "3", ""},
        {"no display at all", ":4095", {}, "0", ": the X display :4095 named by DISPLAY could not be opened"},
        {"no DISPLAY set", std::nullopt, {}, "0", ": no X display to capture: DISPLAY is not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ombrafell_test::ProcessOptions options;
        options.env = {{"HOME", dir_.path()}};
        // DISPLAY is set only when the case gives one. The last case runs with no DISPLAY at all.
        if (c.display) options.env["DISPLAY"] = *c.display;
        options.timeout = patience;
        options.stdin_text = "";
        std::vector<std::string> args{"--data-dir", host_data_.string(), "serve", "--port", "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = ombrafell_test::run_process(ombrafell_test::engine_path(), args, options);
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        const auto lines = json_lines(r.out);
        // A single line means the error came before any ready line.
        ASSERT_EQ(lines.size(), 1u) << r.out;  // no "ready" line
        EXPECT_EQ(lines[0]["event"], "error");
        const std::string message = lines[0]["message"];
        EXPECT_EQ(message.rfind("could not capture screen " + c.screen + ": ", 0), 0u) << message;
        // The message must mention a display, by "could not be opened" or "DISPLAY", exactly when
        // the case expects that. For the missing screen neither phrase may appear, and when they
        // do appear the message must end with the expected text.
        const bool names_a_display =
            message.find("could not be opened") != std::string::npos || message.find("DISPLAY") != std::string::npos;
        EXPECT_EQ(names_a_display, !c.names.empty()) << message;
        if (!c.names.empty()) {
            EXPECT_TRUE(message.ends_with(c.names)) << message;
        }
    }
}

}  // namespace
