// The guest's control thread: pings, link reports at the host's pace and key frame requests
// while the picture is broken; and the reports it builds from the receiver's counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include "stream/guest/control.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/recording_link.hpp"

namespace ombrafell_stream::guest {
namespace {

using namespace std::chrono_literals;
using net::control::GuestEvent;
using ombrafell_test::eventually;
using ombrafell_test::RecordingLink;

struct Running {
    std::shared_ptr<Shared> shared =
        std::make_shared<Shared>(windows::window::WakeEvent::create().take(), std::nullopt);
    RecordingLink link;
    std::thread thread;

    explicit Running(std::uint32_t report_ms, bool broken = false) {
        if (!broken) (void)shared->keyframe.end_with(0);  // it starts raised
        thread = std::thread([this, report_ms] { control_loop(link, report_ms, *shared); });
    }
    ~Running() { stop(); }
    void stop() {
        shared->running = false;
        if (thread.joinable()) thread.join();
    }
};

// The recording link stamps a sending when it reaches the link, a little after the loop read
// its clock, so a late stamp shortens the next observed gap by its delay; checks of the gaps allow
// this much (a fifth of the interval, at most 20 ms: still far from the loop's 10 ms tick).
std::chrono::milliseconds stamp_slack(std::chrono::milliseconds interval) {
    return std::min(interval / 5, std::chrono::milliseconds(20));
}

// The gaps between consecutive sendings.
std::vector<std::chrono::milliseconds> gaps(const std::vector<RecordingLink::Sent>& sent) {
    std::vector<std::chrono::milliseconds> out;
    for (std::size_t i = 1; i < sent.size(); ++i) {
        out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(sent[i].at - sent[i - 1].at));
    }
    return out;
}

TEST(GuestControl, ReportPeriodIsTheHostsButAtLeastTenMilliseconds) {
    for (auto [asked, period] : {std::pair{0u, 10u}, {5u, 10u}, {10u, 10u}, {250u, 250u}}) {
        EXPECT_EQ(report_period_ms(asked), period);
    }
    for (std::uint32_t report_ms : {0u, 250u}) {
        SCOPED_TRACE(report_ms);
        const auto period = std::chrono::milliseconds(report_period_ms(report_ms));
        Running running(report_ms);
        ASSERT_TRUE(eventually([&] { return running.link.of_kind<GuestEvent::Report>().size() >= 4; }));
        running.stop();
        const auto reports = running.link.of_kind<GuestEvent::Report>();
        for (auto gap : gaps(reports)) EXPECT_GE(gap, period - stamp_slack(period));
        // A period without frames still reports, with nothing in it.
        for (const auto& r : reports) {
            const auto& report = std::get<GuestEvent::Report>(r.event->value).report;
            EXPECT_EQ(report.frames, 0u);
            EXPECT_EQ(report.lost, 0u);
            EXPECT_FALSE(report.delay_us.has_value());
            EXPECT_GE(report.period_ms, period.count());
        }
        // The host pings along, the first at once.
        const auto pings = running.link.pings();
        ASSERT_FALSE(pings.empty());
        EXPECT_EQ(running.link.sent().front().event, std::nullopt);
        for (auto gap : gaps(pings)) EXPECT_GE(gap, ping_interval - stamp_slack(ping_interval));
        EXPECT_TRUE(std::is_sorted(pings.begin(), pings.end(),
                                   [](const auto& a, const auto& b) { return a.ping_us < b.ping_us; }));
    }
}

TEST(GuestControl, ABrokenPictureAsksForAKeyFrameEveryTwoHundredMilliseconds) {
    Running running(1000, true);
    ASSERT_TRUE(eventually([&] { return running.link.of_kind<GuestEvent::Keyframe>().size() >= 4; }));
    // Mended: the requests stop.
    ASSERT_TRUE(running.shared->keyframe.end_with(0));
    const auto asked = running.link.of_kind<GuestEvent::Keyframe>().size();
    std::this_thread::sleep_for(300ms);
    running.stop();
    const auto requests = running.link.of_kind<GuestEvent::Keyframe>();
    EXPECT_LE(requests.size(), asked + 1);
    // The first at once, after the first ping.
    ASSERT_GE(running.link.sent().size(), 2u);
    EXPECT_TRUE(running.link.sent()[1].event && std::holds_alternative<GuestEvent::Keyframe>(running.link.sent()[1].event->value));
    for (auto gap : gaps(requests)) {
        EXPECT_GE(gap, keyframe_request_interval - stamp_slack(keyframe_request_interval));
    }
}

TEST(GuestControl, ReportCarriesThePeriodsCountersAndMedianDelay) {
    Period period;
    const auto now = Clock::now();
    period.start = now - 1234567us;
    period.frames = 60;
    period.repaired = 3;
    period.lost = 2;
    period.video_bytes = 1'000'000;
    // Samples on both sides of zero, as two clocks with an unknown offset give them.
    period.delays_us = {5, static_cast<std::uint64_t>(-3), 9, static_cast<std::uint64_t>(-1), 2};
    const auto report = make_report(period, now);
    EXPECT_EQ(report.period_ms, 1234u);
    EXPECT_EQ(report.frames, 60u);
    EXPECT_EQ(report.repaired, 3u);
    EXPECT_EQ(report.lost, 2u);
    EXPECT_EQ(report.bytes, 1'000'000u);
    EXPECT_EQ(report.delay_us, 2);

    // The element at count / 2 once ordered.
    period.delays_us = {40, 10, 30, 20};
    EXPECT_EQ(make_report(period, now).delay_us, 30);
    period.delays_us.clear();
    EXPECT_EQ(make_report(period, now).delay_us, std::nullopt);
}

TEST(GuestControl, ReportsTakeAndResetTheReceiversCounters) {
    Running running(20);
    {
        std::lock_guard guard(running.shared->period_mutex);
        running.shared->period.frames = 7;
        running.shared->period.lost = 1;
        running.shared->period.delays_us = {100};
    }
    ASSERT_TRUE(eventually([&] { return running.link.of_kind<GuestEvent::Report>().size() >= 2; }));
    running.stop();
    std::uint32_t frames = 0, lost = 0, with_delay = 0;
    for (const auto& r : running.link.of_kind<GuestEvent::Report>()) {
        const auto& report = std::get<GuestEvent::Report>(r.event->value).report;
        frames += report.frames;
        lost += report.lost;
        with_delay += report.delay_us ? 1 : 0;
    }
    EXPECT_EQ(frames, 7u);
    EXPECT_EQ(lost, 1u);
    EXPECT_EQ(with_delay, 1u);
}

// A fault that escapes either helper thread ends that thread alone: the process goes on, and
// the session still joins both (they end without the running flag being cleared).
TEST(GuestThreads, AFaultEndsOnlyTheThreadItHappensIn) {
    class FaultyLink final : public Link {
    public:
        void send(const GuestEvent&) override { throw std::runtime_error("the link broke"); }
        void ping(std::uint64_t) override { throw std::runtime_error("the link broke"); }
    };
    auto shared = std::make_shared<Shared>(windows::window::WakeEvent::create().take(), std::nullopt);
    auto link = std::make_shared<FaultyLink>();
    auto control = start_control(link, 10, shared);
    ASSERT_TRUE(control) << control.error().to_string();
    const PadLoop faulty_pads = [](const std::vector<std::string>&, Link&, Shared&, pads::RumbleQueue&) -> Status {
        throw std::bad_alloc();
    };
    auto controllers = start_controllers(pads::RumbleQueue::make(), {}, shared, link, faulty_pads);
    ASSERT_TRUE(controllers) << controllers.error().to_string();
    control->join();
    controllers->join();
    EXPECT_TRUE(shared->running.load());
}

}  // namespace
}  // namespace ombrafell_stream::guest
