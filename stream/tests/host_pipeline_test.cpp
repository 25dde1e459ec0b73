// The host's video pipeline on a scripted screen, the real Vulkan device (lavapipe) and the
// real encoder: pacing of a still and a busy screen, relief, key frames, following the height
// and bit rate the server asks for, stopping; and the starter's failures on a real X display.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "stream/host/pipeline.hpp"
#include "stream/host/start.hpp"
#include "stream/media/start.hpp"
#include "stream/pyrowave/codec.hpp"
#include "stream/log.hpp"
#include "stream/tests/support/adapter_double.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/video_tap.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/tests/support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ombrafell_stream;
using ombrafell_test::AdapterSpec;
using ombrafell_test::ScreenScript;
using Frames = std::vector<ombrafell_test::VideoTap::Frame>;

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

class HostPipeline : public ombrafell_test::VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        auto devices = vk::device::physical_devices();
        ASSERT_TRUE(devices) << devices.error().to_string();
        ASSERT_FALSE(devices->empty());
        ASSERT_TRUE(devices->front().luid);
        luid_ = host::luid_value(*devices->front().luid);
        script_ = std::make_shared<ScreenScript>();
        script_->mode = {128, 64};
    }

    // A screen whose every capture wait gives a new desktop image.
    void busy_screen() {
        script_->then = ScreenScript::Frame{windows::stand_in::S_OK, 1, ombrafell_test::solid_texture(128, 64, 0xFF3366CCu)};
    }
    // A screen that shows one desktop image and then never changes.
    void still_screen() {
        script_->frames.push_back({windows::stand_in::S_OK, 1, ombrafell_test::solid_texture(128, 64, 0xFF20A040u)});
    }

    std::unique_ptr<host::Pipeline> open(server::StartRequest request) {
        auto p = host::Pipeline::create(ombrafell_test::scripted_system({AdapterSpec{u"lavapipe", luid_, 0, 0, {}, {}, script_}}),
                                        0, request);
        EXPECT_TRUE(p) << p.error().to_string();
        return p ? p.take() : nullptr;
    }

    // Runs the pipeline on its own thread until `until` holds, then stops it; how long the stop
    // took to be honoured.
    template <class Until>
    std::chrono::milliseconds run_until(host::Pipeline& pipeline, ombrafell_test::VideoTap& tap, Until until,
                                        Status* result = nullptr) {
        Status ran;
        std::atomic<bool> done{false};
        std::chrono::steady_clock::time_point returned;
        std::thread thread([&] {
            ran = pipeline.run(*tap.fanout());
            returned = std::chrono::steady_clock::now();
            done = true;
        });
        EXPECT_TRUE(ombrafell_test::eventually([&] { return until() || done; }));
        const auto stop_at = std::chrono::steady_clock::now();
        tap.fanout()->set_stopped(true);
        thread.join();
        EXPECT_TRUE(ran) << ran.error().to_string();
        if (result) *result = ran;
        return std::chrono::duration_cast<std::chrono::milliseconds>(returned - stop_at);
    }

    // The gaps between consecutive pictures' capture times, in microseconds.
    static std::vector<std::uint64_t> gaps(const Frames& frames) {
        std::vector<std::uint64_t> out;
        for (std::size_t i = 1; i < frames.size(); ++i) {
            out.push_back(frames[i].header.capture_us - frames[i - 1].header.capture_us);
        }
        return out;
    }

    // A busy screen's pictures may come up to a tenth of a step early, and each is due at
    // least nine tenths of a step after the one before: no gap under eight tenths of a step,
    // and on average at least nine tenths. A loaded machine only makes the gaps longer.
    static void paced_at(const Frames& frames, std::uint64_t step_us) {
        const auto g = gaps(frames);
        ASSERT_FALSE(g.empty());
        for (auto gap : g) EXPECT_GE(gap, step_us * 8 / 10 - 1);
        const auto span = frames.back().header.capture_us - frames.front().header.capture_us;
        EXPECT_GE(span / g.size(), step_us * 9 / 10 - 1);
    }

    std::uint64_t luid_ = 0;
    std::shared_ptr<ScreenScript> script_;
};

TEST_F(HostPipeline, AStillScreenRepeatsOnePicturePerStepFromFrameZero) {
    still_screen();
    logging::Capture log;
    auto pipeline = open({64, 30, 500, codec::Codec::h264});
    ASSERT_TRUE(pipeline);
    // The priority lines, in order; this system has no GPU priorities to raise.
    std::vector<std::string> host_lines;
    for (const auto& r : log.records()) {
        if (r.target == "ombrafell_stream::host") host_lines.push_back(r.message);
    }
    ASSERT_EQ(host_lines.size(), 4u);
    EXPECT_EQ(host_lines[0], "GPU scheduling priority high: no");
    EXPECT_EQ(host_lines[1], "GPU thread priority raised: no (needs administrator rights)");
    EXPECT_EQ(host_lines[2].rfind("CPU priority high: ", 0), 0u);
    EXPECT_EQ(host_lines[3], "converting and encoding with Vulkan");
    EXPECT_EQ(pipeline->encoder_name(), "libx264");
    EXPECT_EQ(pipeline->width(), 128u);
    EXPECT_EQ(pipeline->height(), 64u);

    ombrafell_test::VideoTap tap;
    run_until(*pipeline, tap, [&] { return tap.read(0ms).size() >= 12; });
    const auto& frames = tap.read();
    ASSERT_GE(frames.size(), 12u);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].header.frame_number, i);
    EXPECT_TRUE(frames.front().header.keyframe);
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.header.keyframe; }), 1);
    // Only one desktop image came; every later picture repeats it, never sooner than nine
    // tenths of a step (33.3 ms) after the one before.
    EXPECT_EQ(script_->releases, 1);
    for (auto gap : gaps(frames)) EXPECT_GE(gap, 29'999u);
}

TEST_F(HostPipeline, ReliefHalvesTheRateOfABusyScreenAndAKeyFrameRequestIsHonoured) {
    busy_screen();
    auto pipeline = open({64, 60, 500, codec::Codec::h264});
    ASSERT_TRUE(pipeline);
    ombrafell_test::VideoTap tap;
    tap.fanout()->swap_relief(true);
    const auto keyframes = [](const Frames& frames) {
        return std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.header.keyframe; });
    };
    // Once the first picture has taken the stream's own request (it stays taken until the
    // next), a request of the server's comes.
    std::thread requester([&] {
        ombrafell_test::eventually([&] { return tap.fanout()->stopped() || !tap.fanout()->keyframe_requested(); });
        std::this_thread::sleep_for(100ms);
        tap.fanout()->request_keyframe();
    });
    // Until the key frame it asked for has come, however late the request was made.
    run_until(*pipeline, tap, [&] { return tap.read(0ms).size() >= 12 && keyframes(tap.read(0ms)) >= 2; });
    requester.join();
    const auto& frames = tap.read();
    ASSERT_GE(frames.size(), 12u);
    // Paced at two intervals (33.3 ms), not one (16.7 ms).
    paced_at(frames, 33'333);
    EXPECT_EQ(keyframes(frames), 2);
}

TEST_F(HostPipeline, ZeroFramesPerSecondRunsAtOnePerSecond) {
    busy_screen();
    auto pipeline = open({64, 0, 500, codec::Codec::h264});
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(pipeline->fps(), 1u);
    ombrafell_test::VideoTap tap;
    run_until(*pipeline, tap, [&] { return tap.read(0ms).size() >= 3; });
    paced_at(tap.read(), 1'000'000);
}

TEST_F(HostPipeline, FollowsTheHeightAndBitRateTheServerAsksFor) {
    busy_screen();
    auto pipeline = open({64, 30, 500, codec::Codec::h264});
    ASSERT_TRUE(pipeline);
    logging::Capture log;
    ombrafell_test::VideoTap tap;
    auto& fanout = *tap.fanout();

    struct Step {
        const char* what;
        std::uint32_t height, bitrate;
        std::size_t resized, rebitrated;  // log lines so far
        std::uint32_t width_after, height_after;
    };
    const Step steps[] = {
        {"nothing asked", 0, 0, 0, 0, 128, 64},
        {"a height that gives the same size", 67, 0, 0, 0, 128, 64},
        {"a smaller picture", 32, 0, 1, 0, 64, 32},
        {"the same height again", 32, 0, 1, 0, 64, 32},
        {"a new bit rate", 32, 800, 1, 1, 64, 32},
        {"the same bit rate again", 32, 800, 1, 1, 64, 32},
    };
    // Whether a key frame was asked for, right after each pass followed the height and bit
    // rate (on the pipeline's thread, read after it has ended).
    std::vector<bool> asked_after_follow;
    pipeline->on_followed([&] { asked_after_follow.push_back(fanout.keyframe_requested()); });
    std::size_t step = 0;
    std::size_t frames_at_step = 0;
    run_until(*pipeline, tap, [&] {
        const auto seen = tap.read(0ms).size();
        if (seen < frames_at_step + 3) return false;  // a few pictures under each setting
        if (step == std::size(steps)) return true;
        const auto& s = steps[step];
        SCOPED_TRACE(s.what);
        EXPECT_EQ(log.find("picture size changed").size(), step == 0 ? 0 : steps[step - 1].resized);
        fanout.swap_height(s.height);
        fanout.swap_bitrate_kbps(s.bitrate);
        ++step;
        frames_at_step = seen;
        return false;
    });
    EXPECT_EQ(step, std::size(steps));
    EXPECT_EQ(pipeline->width(), 64u);
    EXPECT_EQ(pipeline->height(), 32u);
    EXPECT_EQ(pipeline->bitrate_kbps(), 800u);

    const auto resized = log.find("picture size changed");
    ASSERT_EQ(resized.size(), 1u);
    EXPECT_EQ(resized[0].field("from"), "(128, 64)");
    EXPECT_EQ(resized[0].field("to"), "(64, 32)");
    EXPECT_TRUE(resized[0].field("took_ms").has_value());
    const auto rebitrated = log.find("encoder bitrate changed");
    ASSERT_EQ(rebitrated.size(), 1u);
    EXPECT_EQ(rebitrated[0].field("from"), "500");
    EXPECT_EQ(rebitrated[0].field("to"), "800");
    EXPECT_TRUE(rebitrated[0].field("took_ms").has_value());
    // Neither change asks the encoder for a key frame (a reopened encoder starts with one):
    // the request the stream started with is taken by the first picture, and none comes
    // back after any pass, those that rebuilt the encoder included.
    ASSERT_GT(asked_after_follow.size(), 18u);
    EXPECT_TRUE(asked_after_follow.front());
    const auto taken = std::find(asked_after_follow.begin(), asked_after_follow.end(), false);
    EXPECT_EQ(std::count(taken, asked_after_follow.end(), true), 0);
}

// The stand-in PyroWave library, loaded once for the process, and what it saw last.
struct StandInPyroWave {
    const pyrowave::Library* library = nullptr;
    void (*counters)(std::uint64_t*) = nullptr;

    static const StandInPyroWave& get() {
        static const StandInPyroWave loaded = [] {
            StandInPyroWave s;
            static auto library = pyrowave::Library::load_file(std::string(OMBRAFELL_PYROWAVE_STAND_IN_DIR) + "/" +
                                                               std::string(pyrowave::file_name));
            if (!library) return s;
            s.library = &*library;
            s.counters = reinterpret_cast<void (*)(std::uint64_t*)>(::dlsym(library->module, "pyrowave_stand_in_counters"));
            return s;
        }();
        return loaded;
    }
    std::uint64_t budget() const { return read()[3]; }
    std::uint64_t bitstream() const { return read()[4]; }
    std::pair<std::uint64_t, std::uint64_t> planes() const { return {read()[6], read()[7]}; }
    // The last picture's first luma byte, and its first blue and red chroma bytes.
    std::array<std::uint8_t, 3> first_bytes() const {
        const auto v = read()[8];
        return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16)};
    }

private:
    std::array<std::uint64_t, 9> read() const {
        std::array<std::uint64_t, 9> c{};
        counters(c.data());
        return c;
    }
};

TEST_F(HostPipeline, APyroWaveStreamDownloadsEachPictureAndTakesANewBitRateInPlace) {
    const auto& pyrowave = StandInPyroWave::get();
    ASSERT_NE(pyrowave.library, nullptr);
    ASSERT_NE(pyrowave.counters, nullptr);
    // Big enough that each rate below asks for less than the whole picture.
    script_->mode = {320, 180};
    script_->then = ScreenScript::Frame{windows::stand_in::S_OK, 1, ombrafell_test::solid_texture(320, 180, 0xFFFF0000u)};
    const auto system = ombrafell_test::scripted_system({AdapterSpec{u"lavapipe", luid_, 0, 0, {}, {}, script_}},
                                                        std::nullopt, true, windows::stand_in::S_OK, pyrowave.library);
    logging::Capture log;
    ombrafell_test::VideoTap tap;
    auto& fanout = *tap.fanout();
    const media::OpenVideo open = [&]() -> Result<std::unique_ptr<media::Video>> {
        return std::unique_ptr<media::Video>(OMB_TRY(host::Pipeline::create(system, 0, {180, 30, 16000, codec::Codec::pyrowave})));
    };
    const media::RunAudio silent = [](std::shared_ptr<server::Fanout> f) {
        while (!f->stopped()) std::this_thread::sleep_for(1ms);
    };
    auto handle = media::start(open, silent, tap.fanout());
    ASSERT_TRUE(handle) << handle.error().to_string();
    EXPECT_EQ(handle->encoder, "pyrowave");

    // 16000 kbit/s at 30 pictures a second: 66666 bytes a picture.
    ASSERT_TRUE(ombrafell_test::eventually([&] { return tap.read(0ms).size() >= 3; }));
    EXPECT_EQ(pyrowave.budget(), 66666u);
    const auto planes = pyrowave.planes();
    // Pure red, converted on the GPU and downloaded: luma 63, blue 102, red 240.
    EXPECT_EQ(pyrowave.first_bytes(), (std::array<std::uint8_t, 3>{63, 102, 240}));

    // Half the rate halves the next pictures' budget, with no new encoder and no line.
    const auto frames_before = tap.read(0ms).size();
    fanout.swap_bitrate_kbps(8000);
    ASSERT_TRUE(ombrafell_test::eventually([&] { return pyrowave.budget() == 33333u; }));
    ASSERT_TRUE(ombrafell_test::eventually([&] { return tap.read(0ms).size() >= frames_before + 3; }));
    EXPECT_EQ(pyrowave.budget(), 33333u);
    EXPECT_EQ(pyrowave.planes(), planes) << "every picture goes through the same two buffers";
    EXPECT_FALSE(log.contains("encoder bitrate changed"));

    fanout.set_stopped(true);
    handle->stop();
    EXPECT_FALSE(log.contains("the stream pipeline stopped"));
    const auto& frames = tap.read();
    EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](const auto& f) { return f.header.keyframe; }))
        << "every PyroWave picture stands alone";
}

TEST_F(HostPipeline, APyroWaveGuestAskingForTheLargestRateAtOnePictureASecondGetsABoundedBudget) {
    const auto& pyrowave = StandInPyroWave::get();
    ASSERT_NE(pyrowave.library, nullptr);
    script_->mode = {320, 180};
    script_->then = ScreenScript::Frame{windows::stand_in::S_OK, 1, ombrafell_test::solid_texture(320, 180, 0xFF3366CCu)};
    const auto system = ombrafell_test::scripted_system({AdapterSpec{u"lavapipe", luid_, 0, 0, {}, {}, script_}},
                                                        std::nullopt, true, windows::stand_in::S_OK, pyrowave.library);
    auto pipeline = host::Pipeline::create(system, 0, {180, 1, 4294967295u, codec::Codec::pyrowave});
    ASSERT_TRUE(pipeline) << pipeline.error().to_string();
    ombrafell_test::VideoTap tap;
    run_until(**pipeline, tap, [&] { return tap.read(0ms).size() >= 2; });
    ASSERT_GE(tap.read().size(), 2u);
    // About 537 GB asked for; a picture of the stream's size never needs more than its own
    // bytes and the container's header and packet sizes, nor the library a bitstream buffer
    // beyond that budget's.
    const std::uint64_t picture = std::uint64_t{(*pipeline)->width()} * (*pipeline)->height() * 3 / 2;
    const std::uint64_t packets = picture / 16384 + 1;
    const auto largest = pyrowave::largest_budget((*pipeline)->width(), (*pipeline)->height());
    EXPECT_EQ(largest, picture + 8 + packets * 4);
    EXPECT_EQ(pyrowave.budget(), largest);
    EXPECT_EQ(pyrowave.bitstream(), largest + 64 * packets + 4096);
}

TEST_F(HostPipeline, StopIsHonouredBeforeRunAndWithinAStepWhileRunning) {
    still_screen();
    {
        auto pipeline = open({64, 30, 500, codec::Codec::h264});
        ASSERT_TRUE(pipeline);
        ombrafell_test::VideoTap tap;
        tap.fanout()->set_stopped(true);
        EXPECT_TRUE(pipeline->run(*tap.fanout()));
        EXPECT_EQ(script_->acquires, 0);
        EXPECT_TRUE(tap.read(20ms).empty());
    }
    // At one picture a second the loop mostly sleeps: the stop still ends it within that
    // second plus the 100 ms capture wait (with room for a loaded machine).
    auto pipeline = open({64, 1, 500, codec::Codec::h264});
    ASSERT_TRUE(pipeline);
    ombrafell_test::VideoTap tap;
    const auto took = run_until(*pipeline, tap, [&] { return tap.read(0ms).size() >= 2; });
    EXPECT_LT(took, 1100ms + 1000ms);
}

// A copy that cannot be recorded, or work the GPU never gets, is the picture's failure: the
// run ends with it at once, instead of converting a picture that never came, or waiting
// for a fence that nothing will signal.
TEST_F(HostPipeline, AFailedCopyOrSubmissionOfTheSharedSurfaceEndsTheRunWithItsError) {
    struct Case {
        const char* what;
        std::atomic<bool> windows::stand_in::ContextFaults::*fault;
        const char* logged;
        const char* error;
    };
    const Case cases[] = {
        {"the copy", &windows::stand_in::ContextFaults::copies, "the copy into the shared texture failed",
         "unspecified error (0x80004005)"},
        {"the submission", &windows::stand_in::ContextFaults::submissions, "submitting the shared surface's work failed",
         "the video card has been physically removed from the system (0x887A0005)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        busy_screen();
        auto faults = std::make_shared<windows::stand_in::ContextFaults>();
        auto made = host::Pipeline::create(
            ombrafell_test::scripted_system({AdapterSpec{u"lavapipe", luid_, 0, 0, {}, {}, script_, faults}}), 0,
            {64, 30, 500, codec::Codec::h264});
        ASSERT_TRUE(made) << made.error().to_string();
        auto pipeline = made.take();
        logging::Capture log;
        ombrafell_test::VideoTap tap;
        std::promise<Status> ran;
        auto result = ran.get_future();
        std::thread thread([&] { ran.set_value(pipeline->run(*tap.fanout())); });
        ASSERT_TRUE(ombrafell_test::eventually([&] { return tap.read(0ms).size() >= 3; }));
        ((*faults).*c.fault) = true;
        // A run that hangs is a failure of its own; its thread cannot be taken back then.
        if (result.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the run did not end";
            std::_Exit(1);
        }
        thread.join();
        const auto status = result.get();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().to_string(), c.error);
        EXPECT_TRUE(log.contains(c.logged));
        // The pipeline goes as any ended pipeline does, waiting for nothing that never comes.
        pipeline.reset();
    }
}

TEST_F(HostPipeline, OpeningFailsWhenVulkanDoesNotSeeTheScreensCard) {
    still_screen();
    auto p = host::Pipeline::create(
        ombrafell_test::scripted_system({AdapterSpec{u"Other", luid_ + 1, 0, 0, {}, {}, script_}}), 0,
        {64, 30, 500, codec::Codec::h264});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().to_string(), "Vulkan does not see the graphics card the screen is plugged into");
}

TEST(HostStarter, AScreenThatDoesNotExistLeavesNoThreadRunning) {
    auto xvfb = ombrafell_test::Xvfb::start(160, 96);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    auto fanout = std::make_shared<server::Fanout>(server::Clock::now(), 0);
    auto started = host::starter(6)(server::StartRequest{96, 30, 500, codec::Codec::h264}, fanout);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string().rfind("could not capture screen 6: ", 0), 0u) << started.error().to_string();
    const auto names = thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "host-pipeline"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "host-audio"), 0);
}

}  // namespace
