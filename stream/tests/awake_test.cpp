#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "stream/log.hpp"
#include "stream/windows/awake.hpp"
#include "stream/windows/stand_in/power.hpp"

namespace {

using namespace ombrafell_stream;
using namespace ombrafell_stream::windows;

TEST(AwakeStayAwake, ThreadKeepsTheSystemRequiredAndLogsOnce) {
    logging::Capture capture;
    awake::stay_awake_while_running();

    // The thread logs on its own; wait for it with a generous limit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // After this loop, the find below still demands exactly one matching entry, so a repeated log
    // line fails the test even if the first arrived in time.
    while (!capture.contains("staying awake while sharing") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto logged = capture.find("staying awake while sharing");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, logging::Level::info);
    EXPECT_EQ(logged[0].target, "ombrafell_stream::windows::awake");

    bool from_thread = false;
    // Only calls tagged with the name "stay awake" are checked; each must come from a thread other
    // than the test's and carry 0x80000001, and at least one must exist.
    for (const auto& call : stand_in::execution_state_calls()) {
        if (call.thread_name == "stay awake") {
            EXPECT_NE(call.thread, std::this_thread::get_id());
            EXPECT_EQ(call.flags, 0x80000001u);
            from_thread = true;
        }
    }
    EXPECT_TRUE(from_thread);
}

TEST(AwakeStayAwake, AThreadThatCannotStartIsAWarning) {
    logging::Capture capture;
    // The injected starter replaces thread creation: it gets the thread name and body, never runs
    // the body, and returns an error, so the success message must not appear.
    awake::stay_awake_while_running([](const std::string& name, std::function<void()>) -> Status {
        EXPECT_EQ(name, "stay awake");
        return Error::from_code(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    auto warned = capture.find("cannot stay awake while sharing");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, logging::Level::warn);
    EXPECT_EQ(warned[0].field("error"), "Resource temporarily unavailable (os error 11)");
    EXPECT_FALSE(capture.contains("staying awake while sharing"));
}

TEST(AwakeStreaming, EachStreamLeavesNoDisplayRequirementBehind) {
    // A dedicated thread lets the recorded calls be filtered by its id, leaving out calls made by
    // keep-awake threads from other tests.
    std::thread pipeline([] {
        for (int stream = 0; stream < 2; ++stream) {
            {
                auto guard = awake::Streaming::hold();
                EXPECT_EQ(stand_in::thread_execution_state(), 0x80000003u);
            }
            EXPECT_EQ(stand_in::thread_execution_state(), 0x80000000u);
        }
        auto calls = stand_in::execution_state_calls();
        std::vector<std::uint32_t> mine;
        for (const auto& call : calls) {
            if (call.thread == std::this_thread::get_id()) mine.push_back(call.flags);
        }
        // Two streams give four calls, a hold and a release each, so no stream's state outlives
        // its guard.
        EXPECT_EQ(mine, (std::vector<std::uint32_t>{0x80000003, 0x80000000, 0x80000003, 0x80000000}));
    });
    pipeline.join();
}

TEST(AwakeStreaming, MovedGuardReleasesOnce) {
    std::thread pipeline([] {
        std::optional<awake::Streaming> kept;
        {
            auto guard = awake::Streaming::hold();
            // Moving into the optional carries the held state over; the moved-from guard is
            // destroyed at the closing brace and must not release.
            kept.emplace(std::move(guard));
        }
        EXPECT_EQ(stand_in::thread_execution_state(), 0x80000003u) << "the moved-from guard released nothing";
        kept.reset();
        EXPECT_EQ(stand_in::thread_execution_state(), 0x80000000u);
    });
    pipeline.join();
}

}  // namespace
