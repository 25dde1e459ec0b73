// The start of the host's media: the start report, the two threads and the join operation,
// with a video pipeline and a sound body that only record what happens to them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "stream/log.hpp"
#include "stream/media/start.hpp"
#include "stream/server/fanout.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/threads.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ombrafell_stream;

// Counters and flags written by the video and sound threads and read by the test thread, hence
// atomics. The object is shared through a pointer so it outlives the fake objects.
struct Events {
    std::atomic<int> runs{0};
    std::atomic<int> destroyed{0};
    std::atomic<bool> running{false};
    std::atomic<int> audio_runs{0};
    std::atomic<bool> audio_running{false};
};

// Video whose run() marks itself running. With a successful outcome it waits for the fanout's stop
// flag; with an error it returns that error at once. Its destructor counts destructions, so a test
// can tell when the pipeline is gone.
class FakeVideo final : public media::Video {
public:
    FakeVideo(std::shared_ptr<Events> events, Status outcome) : events_(std::move(events)), outcome_(std::move(outcome)) {}
    ~FakeVideo() override { ++events_->destroyed; }
    Status run(server::Fanout& fanout) override {
        ++events_->runs;
        events_->running = true;
        if (outcome_) {
            while (!fanout.stopped()) std::this_thread::sleep_for(1ms);
        }
        events_->running = false;
        return outcome_;
    }
    std::string encoder_name() const override { return "libx264"; }
    std::uint32_t width() const override { return 640; }
    std::uint32_t height() const override { return 360; }

private:
    std::shared_ptr<Events> events_;
    Status outcome_;
};

// Opener that builds a fresh fake video on each call, all of them reporting into the same events.
media::OpenVideo opens(std::shared_ptr<Events> events, Status outcome = {}) {
    return [events, outcome]() -> Result<std::unique_ptr<media::Video>> {
        return std::unique_ptr<media::Video>(std::make_unique<FakeVideo>(events, outcome));
    };
}

// Sound body that counts its runs and holds audio_running true until the fanout is stopped.
media::RunAudio sound(std::shared_ptr<Events> events) {
    return [events](std::shared_ptr<server::Fanout> fanout) {
        ++events->audio_runs;
        events->audio_running = true;
        while (!fanout->stopped()) std::this_thread::sleep_for(1ms);
        events->audio_running = false;
    };
}

// A fanout that starts out not stopped.
std::shared_ptr<server::Fanout> fresh_fanout() { return std::make_shared<server::Fanout>(server::Clock::now(), 0); }

// A successful start returns a handle carrying the video's encoder name and size, and logs exactly
// one start message with those values as fields.
TEST(MediaStart, ReportsTheOpenedPipelineAndJoinsBothThreadsAfterTheStop) {
    logging::Capture log;
    auto events = std::make_shared<Events>();
    auto fanout = fresh_fanout();
    auto handle = media::start(opens(events), sound(events), fanout);
    ASSERT_TRUE(handle) << handle.error().to_string();
    EXPECT_EQ(handle->encoder, "libx264");
    EXPECT_EQ(handle->width, 640u);
    EXPECT_EQ(handle->height, 360u);
    const auto started = log.find("stream pipeline started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].target, "ombrafell_stream::media");
    EXPECT_EQ(started[0].field("encoder"), "libx264");
    EXPECT_EQ(started[0].field("width"), "640");
    EXPECT_EQ(started[0].field("height"), "360");

    ASSERT_TRUE(ombrafell_test::eventually([&] { return events->running && events->audio_running; }));
    // The stop flag is set before stop() because both threads end only on that flag and stop()
    // waits for them. Calling stop() first would block.
    fanout->set_stopped(true);
    handle->stop();
    EXPECT_FALSE(events->running);
    EXPECT_FALSE(events->audio_running);
    EXPECT_EQ(events->destroyed, 1);  // destroyed on its thread before the join returned
    // An ordinary stop logs no pipeline-stopped message; that message only appears when the
    // pipeline fails while running.
    EXPECT_FALSE(log.contains("the stream pipeline stopped"));
}

// An opening error comes back with its whole context chain. An exception thrown while opening
// becomes an error whose first message is fixed and which keeps a cause. In both cases the sound
// thread is never started.
TEST(MediaStart, OpeningErrorsAndFaultsComeBackWithoutAThreadLeft) {
    {
        auto events = std::make_shared<Events>();
        auto failing = [] () -> Result<std::unique_ptr<media::Video>> {
            return Error("screen 3 is not connected to this graphics card").context("could not capture screen 3");
        };
        auto r = media::start(failing, sound(events), fresh_fanout());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(),
                  (std::vector<std::string>{"could not capture screen 3", "screen 3 is not connected to this graphics card"}));
        EXPECT_EQ(events->audio_runs, 0);  // the sound never starts
    }
    {
        auto events = std::make_shared<Events>();
        auto faulting = []() -> Result<std::unique_ptr<media::Video>> { throw std::runtime_error("driver fault"); };
        auto r = media::start(faulting, sound(events), fresh_fanout());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain().front(), "the stream pipeline ended while starting");
        EXPECT_TRUE(r.error().cause().has_value());
        EXPECT_EQ(events->audio_runs, 0);
    }
}

// The thread starter fails only for the thread named host-audio. start() then sets the stop flag
// and waits until the already running video has ended and been destroyed before returning the
// thread error, and the sound body never runs.
TEST(MediaStart, WithoutASoundThreadThePipelineIsStoppedBeforeTheErrorReturns) {
    auto events = std::make_shared<Events>();
    auto fanout = fresh_fanout();
    const media::StartThread no_sound = [](const std::string& name, std::function<void()> body) -> Result<std::thread> {
        if (name == "host-audio") return Error::from_code(std::make_error_code(std::errc::resource_unavailable_try_again));
        return threads::start_named_thread(name, std::move(body));
    };
    auto r = media::start(opens(events), sound(events), fanout, no_sound);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::resource_unavailable_try_again));
    EXPECT_TRUE(fanout->stopped());
    EXPECT_EQ(events->destroyed, 1);  // the pipeline has ended and is gone
    EXPECT_EQ(events->audio_runs, 0);
}

// A video that returns an error while running is destroyed and logged once at error level, with
// the error's context and message joined as "encoding: encoder lost". The sound thread keeps
// running until the stop flag.
TEST(MediaStart, APipelineThatFailsWhileRunningLogsAndTheSoundGoesOn) {
    logging::Capture log;
    auto events = std::make_shared<Events>();
    auto fanout = fresh_fanout();
    auto handle = media::start(opens(events, Error("encoder lost").context("encoding")), sound(events), fanout);
    ASSERT_TRUE(handle) << handle.error().to_string();
    ASSERT_TRUE(ombrafell_test::eventually([&] { return events->destroyed == 1 && events->audio_running; }));
    const auto stopped = log.find("the stream pipeline stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].level, logging::Level::error);
    EXPECT_EQ(stopped[0].field("error"), "encoding: encoder lost");
    EXPECT_TRUE(events->audio_running);
    fanout->set_stopped(true);
    handle->stop();
    EXPECT_FALSE(events->audio_running);
}

// Dropping the handle neither stops nor joins the threads. They keep running, as the 20 ms pause
// shows, until the stop flag is set, after which the video is destroyed and the sound ends on its
// own.
TEST(MediaStart, AHandleDroppedWithoutJoinLeavesTheThreadsToTheStopFlag) {
    auto events = std::make_shared<Events>();
    auto fanout = fresh_fanout();
    {
        auto handle = media::start(opens(events), sound(events), fanout);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(ombrafell_test::eventually([&] { return events->running && events->audio_running; }));
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(events->running);
    EXPECT_TRUE(events->audio_running);
    fanout->set_stopped(true);
    EXPECT_TRUE(ombrafell_test::eventually([&] { return events->destroyed == 1 && !events->audio_running; }));
}

}  // namespace
