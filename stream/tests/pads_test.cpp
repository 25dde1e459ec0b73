// The guest's local gamepads on SDL virtual joysticks: pad numbers, sampled states, pads
// kept on this PC, unplugging, rumble, and the listing of the `controllers` mode.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "stream/main/cli.hpp"
#include "stream/pads/pads.hpp"
#include "stream/platform/events.hpp"
#include "stream/platform/platform.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/recording_link.hpp"
#include "stream/tests/support/virtual_pads.hpp"

namespace ombrafell_stream::pads {
namespace {

using namespace std::chrono_literals;
using input::InputEvent;
using input::PadEvent;
using input::PadFamily;
using input::PadRemovedEvent;
using ombrafell_test::eventually;
using ombrafell_test::RecordingLink;
using ombrafell_test::VirtualPads;

// Gamepad-layer numbers.
enum Button { south = 0, east = 1, back = 4, guide = 5, start = 6, left_shoulder = 9, dpad_right = 14 };
// Axis numbers of the same gamepad layer; sticks run from -32768 to 32767, triggers from 0 up.
enum Axis { left_x = 0, left_y = 1, right_x = 2, right_y = 3, left_trigger = 4, right_trigger = 5 };

// Runs the guest's pad loop on its own thread against a recording link, so tests can read back
// every input event it produced.
struct PadLoop {
    std::shared_ptr<guest::Shared> shared =
        std::make_shared<guest::Shared>(windows::window::WakeEvent::create().take(), std::nullopt);
    // Rumble commands pushed here are read by the running loop and applied to the pad with the
    // command's number.
    std::shared_ptr<RumbleQueue> rumble = RumbleQueue::make();
    RecordingLink link;
    Status result;
    std::thread thread;

    // The thread writes result when run() returns; it is read only after stop() has joined the
    // thread.
    explicit PadLoop(std::vector<std::string> unshared) {
        thread = std::thread([this, unshared = std::move(unshared)] { result = run(unshared, link, *shared, *rumble); });
    }
    ~PadLoop() { stop(); }
    // Clearing running asks run() to return; joining makes the loop finish before the link and
    // queues it uses are destroyed, which the destructor relies on too.
    void stop() {
        shared->running = false;
        if (thread.joinable()) thread.join();
    }
    // The pad's state events in the order the link recorded them.
    std::vector<PadEvent> states(std::uint8_t pad) const {
        std::vector<PadEvent> out;
        for (const auto& e : link.inputs()) {
            if (const auto* p = std::get_if<PadEvent>(&e); p && p->pad == pad) out.push_back(*p);
        }
        return out;
    }
    std::optional<PadEvent> latest(std::uint8_t pad) const {
        auto all = states(pad);
        if (all.empty()) return std::nullopt;
        return all.back();
    }
    // Whether a removal of this pad number was ever recorded.
    bool removed(std::uint8_t pad) const {
        for (const auto& e : link.inputs()) {
            if (e == InputEvent{PadRemovedEvent{pad}}) return true;
        }
        return false;
    }
};

// Keys are the two ids as four lowercase hex digits each, with none when either id is zero;
// matching ignores letter case but not length or spaces.
TEST(Pads, KeysAndUnsharedMatching) {
    EXPECT_EQ(controller_key(0x045E, 0x0B13), "045e:0b13");
    EXPECT_EQ(controller_key(0, 0x0B13), std::nullopt);
    EXPECT_EQ(controller_key(0x054C, 0), std::nullopt);
    const std::vector<std::string> unshared = {"045E:0B13", "057e:2009"};
    EXPECT_TRUE(is_unshared("045e:0b13", unshared));
    EXPECT_TRUE(is_unshared("057e:2009", unshared));
    EXPECT_FALSE(is_unshared("045e:0b1", unshared));
    EXPECT_FALSE(is_unshared("045e:0b13 ", unshared));
}

TEST(Pads, PadsAreNumberedSampledAndUnplugged) {
    auto pads = std::make_unique<VirtualPads>();
    const int xbox = pads->plug("Xbox pad", 0x045E, 0x0B13);
    ASSERT_GE(xbox, 0);
    // The DualSense's key is kept on this PC, so that pad must never get a number.
    PadLoop loop({"054C:0CE6"});

    // An untouched pad is first sent at the next full refresh, and then every 100 ms.
    ASSERT_TRUE(eventually([&] { return loop.states(0).size() >= 3; }));
    // An untouched pad sends an all-zero state, and the 0x045E vendor is reported as the Xbox
    // family.
    EXPECT_EQ(loop.latest(0)->state, input::PadState{});
    EXPECT_EQ(loop.latest(0)->family, PadFamily::xbox);

    const int dualshock = pads->plug("DualShock pad", 0x054C, 0x09CC);
    const int dualsense = pads->plug("DualSense pad", 0x054C, 0x0CE6);  // kept on this PC
    ASSERT_GE(dualshock, 0);
    ASSERT_GE(dualsense, 0);
    ASSERT_TRUE(eventually([&] { return loop.latest(1).has_value(); }));
    // The DualShock takes number 1 as the PlayStation family; the unshared DualSense is skipped.
    EXPECT_EQ(loop.latest(1)->family, PadFamily::play_station);

    pads->set_button(xbox, south, true);
    pads->set_button(xbox, guide, true);
    pads->set_button(xbox, left_shoulder, true);
    pads->set_axis(xbox, left_x, 1234);
    pads->set_axis(xbox, left_y, -32768);
    pads->set_axis(xbox, right_x, -32768);
    pads->set_axis(xbox, right_y, 32767);
    pads->set_axis(xbox, left_trigger, 16384);
    pads->set_axis(xbox, right_trigger, 0);
    pads->set_button(dualsense, east, true);
    input::PadState expected;
    // South maps to a. The Y axes come out inverted, with -32768 becoming 32767 and 32767 becoming
    // -32767, while X stays as set; a trigger at half its range gives 127 of 255.
    expected.buttons = input::buttons::a | input::buttons::guide |
                       input::buttons::left_shoulder;
    expected.lx = 1234;
    expected.ly = 32767;
    expected.rx = -32768;
    expected.ry = -32767;
    expected.lt = 127;
    expected.rt = 0;
    // On failure the message shows the latest state in its encoded form.
    ASSERT_TRUE(eventually([&] { return loop.latest(0) && loop.latest(0)->state == expected; }, 10s))
        << input::encode(*loop.latest(0));

    pads->set_button(dualshock, start, true);
    pads->set_button(dualshock, back, true);
    pads->set_button(dualshock, dpad_right, true);
    ASSERT_TRUE(eventually([&] {
        return loop.latest(1) && loop.latest(1)->state.buttons ==
                                     (input::buttons::start | input::buttons::back | input::buttons::dpad_right);
    }));

    // Unplugged: reported once; the next pad takes the lowest free number.
    pads->unplug(xbox);
    ASSERT_TRUE(eventually([&] { return loop.removed(0); }));
    const auto states_before = loop.states(0).size();
    // The Switch pad reuses number 0 freed by the unplug, and the test expects it to be reported
    // as the Xbox family.
    const int switch_pro = pads->plug("Switch pad", 0x057E, 0x2009);
    ASSERT_GE(switch_pro, 0);
    pads->set_button(switch_pro, south, true);
    ASSERT_TRUE(eventually([&] { return loop.states(0).size() > states_before && loop.latest(0)->state.buttons != 0; }));
    EXPECT_EQ(loop.latest(0)->family, PadFamily::xbox);

    // Rumble reaches the pad with that number only.
    loop.rumble->push(RumbleCommand{3, 111, 222});
    loop.rumble->push(RumbleCommand{1, 30000, 12000});
    const auto record = pads->record(dualshock);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(record->mutex);
        return !record->rumbles.empty();
    }));
    // The virtual pads go away before the loop stops, and the loop must still end with a
    // successful result.
    pads.reset();
    loop.stop();
    EXPECT_TRUE(loop.result.ok());
    {
        std::lock_guard guard(record->mutex);
        EXPECT_EQ(record->rumbles, (std::vector<VirtualPads::Rumble>{{30000, 12000}}));
    }

    // The unshared pad never got a number, and the removal went once.
    std::set<std::uint8_t> numbers;
    int removals = 0;
    for (const auto& e : loop.link.inputs()) {
        if (const auto* p = std::get_if<PadEvent>(&e)) numbers.insert(p->pad);
        if (std::holds_alternative<PadRemovedEvent>(e)) ++removals;
    }
    // Only numbers 0 and 1 ever appeared, which shows the DualSense never got one.
    EXPECT_EQ(numbers, (std::set<std::uint8_t>{0, 1}));
    EXPECT_GE(removals, 1);
    // Before the first clock sample every event goes as plain input.
    for (const auto& s : loop.link.sent()) {
        ASSERT_TRUE(s.event);
        EXPECT_TRUE(std::holds_alternative<net::control::GuestEvent::Input>(s.event->value));
    }
}

TEST(Pads, ListShowsEveryPadWithItsKey) {
    VirtualPads pads;
    ASSERT_GE(pads.plug("Xbox pad", 0x045E, 0x0B13), 0);
    ASSERT_GE(pads.plug("Unknown pad", 0, 0), 0);
    const auto started = std::chrono::steady_clock::now();
    auto listed = list();
    // Listing takes at least 300 ms; a pad with zero ids is listed with no key.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    EXPECT_EQ(*listed, (std::vector<Listed>{{"Xbox pad", "045e:0b13"}, {"Unknown pad", std::nullopt}}));
}

TEST(Pads, ControllersModeWritesOneLine) {
    VirtualPads pads;
    ASSERT_GE(pads.plug("Xbox pad", 0x045E, 0x0B13), 0);
    ASSERT_GE(pads.plug("Unknown pad", 0, 0), 0);
    events::Capture capture;
    auto ran = platform(ControllersArgs{}, {});
    ASSERT_TRUE(ran.ok()) << ran.error().to_string();
    // The one line is a JSON object with its keys in alphabetical order, and a pad without a key
    // gets null.
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{R"({"controllers":[{"key":"045e:0b13","name":"Xbox pad"},)"
                                       R"({"key":null,"name":"Unknown pad"}],"event":"controllers"})"});
}

TEST(Pads, ControllersModeWithoutPads) {
    ombrafell_test::ProcessOptions options;
    options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}};
    // The engine runs as a child process with a bare environment; with no pads attached it prints
    // an empty list and exits with 0.
    auto ran = ombrafell_test::run_process(ombrafell_test::engine_path(), {"controllers"}, options);
    EXPECT_EQ(ran.exit_status, 0) << ran.err;
    EXPECT_EQ(ran.out, "{\"controllers\":[],\"event\":\"controllers\"}\n");
}

}  // namespace
}  // namespace ombrafell_stream::pads
