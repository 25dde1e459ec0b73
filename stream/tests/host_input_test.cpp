/*
 * Tests the host-side input handler against doubles: a pad-driver double records requests and
 * virtual pads per slot, a recording sink takes keyboard and mouse injections, a fake clock drives
 * every retry timer, and a log capture checks the messages. Each guest pad gets a free driver slot
 * the first time a state for it arrives, up to 16 slots. Rumble reaches a guest only when it polls
 * `feedback`. Opening the driver and creating controllers are retried on fixed intervals measured
 * from each attempt. Removing a pad, a guest leaving, or destroying the handler each frees slots
 * differently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "stream/log.hpp"
#include "stream/tests/support/input_doubles.hpp"
#include "stream/tests/support/pad_driver_double.hpp"
#include "stream/windows/host_input.hpp"

namespace {

using namespace ombrafell_stream;
using namespace std::chrono_literals;
using windows::gamepad::PadModel;
using windows::host_input::HostInput;
using Rumble = net::control::HostEvent::Rumble;

// Request codes the driver double counts and can be told to fail; the tests use them only through
// these names.
constexpr std::uint32_t create_code = 0x22E004, submit_code = 0x22E00C, destroy_code = 0x22E008, poll_code = 0x22E010;

class HostInputTest : public ::testing::Test {
protected:
    // Each fixture gets fresh doubles, so request counts, slots and log records start empty in
    // every test.
    std::shared_ptr<ombrafell_test::PadDriverDouble> driver = std::make_shared<ombrafell_test::PadDriverDouble>();
    std::shared_ptr<ombrafell_test::RecordingSendInput> sink = std::make_shared<ombrafell_test::RecordingSendInput>();
    std::shared_ptr<ombrafell_test::ScriptedTopology> topology = std::make_shared<ombrafell_test::ScriptedTopology>();
    std::shared_ptr<ombrafell_test::FakeClock> clock = std::make_shared<ombrafell_test::FakeClock>();
    logging::Capture capture;

    // One device path, so the driver opens on first use unless a test clears the list before
    // calling `make`.
    void SetUp() override { driver->set_devices({u"\\\\?\\gamepad#0"}); }

    // Builds a handler wired to the fixture's doubles; the clock lambda holds its own copy of the
    // shared pointer, so time advanced through `clock` is what the handler reads.
    std::unique_ptr<HostInput> make(input::Emulation emulation = input::Emulation::automatic) {
        windows::host_input::Environment environment{sink, topology, driver, [c = clock] { return c->now(); }};
        return std::make_unique<HostInput>(0, emulation, environment);
    }

    // A pad state with only the buttons set; each call with a new (guest, index) pair can take a
    // new slot.
    static input::InputEvent pad(std::uint8_t index, std::uint32_t buttons = 0,
                                 input::PadFamily family = input::PadFamily::xbox) {
        input::PadState state;
        state.buttons = buttons;
        return input::PadEvent{index, family, state};
    }

    // Slot-to-model map of the pads the driver double holds, used to check which model each create
    // request carried.
    std::map<std::uint32_t, std::uint16_t> models() const {
        std::map<std::uint32_t, std::uint16_t> out;
        for (const auto& [slot, p] : driver->pads()) out[slot] = p.model;
        return out;
    }

    // Assumes every feedback event is a rumble; `std::get` throws otherwise and fails the test.
    static std::vector<Rumble> rumbles(const std::vector<net::control::HostEvent>& events) {
        std::vector<Rumble> out;
        for (const auto& e : events) out.push_back(std::get<Rumble>(e.value));
        return out;
    }

    // Packs both motor levels as little-endian 16-bit values, low motor first: motors(500, 600)
    // gives {0xF4, 0x01, 0x58, 0x02}.
    static std::vector<std::uint8_t> motors(std::uint16_t low, std::uint16_t high) {
        return {static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(low >> 8), static_cast<std::uint8_t>(high),
                static_cast<std::uint8_t>(high >> 8)};
    }
};

TEST_F(HostInputTest, TwoGuestsPadsTakeSlotsInOrderOfTheirFirstState) {
    auto host = make();
    // Guest 7 sends first and takes slot 0; guest 3 takes slot 1; guest 7's second state updates
    // slot 0 and creates nothing.
    host->input(7, pad(0));
    host->input(3, pad(0));
    host->input(7, pad(0, input::buttons::a));

    auto pads = driver->pads();
    ASSERT_EQ(pads.size(), 2u);
    EXPECT_EQ(pads[0].states.size(), 2u) << "guest 7's pad is slot 0";
    EXPECT_EQ(pads[0].states.back().buttons, input::buttons::a);
    EXPECT_EQ(pads[1].states.size(), 1u);

    auto plugged = capture.find("virtual controller plugged in");
    ASSERT_EQ(plugged.size(), 2u);
    EXPECT_EQ(plugged[1].level, logging::Level::info);
    EXPECT_EQ(plugged[1].target, "ombrafell_stream::windows::host_input");
    EXPECT_EQ(plugged[1].field("guest"), "3");
    EXPECT_EQ(plugged[1].field("pad"), "0");
    // The logged id is the slot: guest 3's pad 0 went to slot 1.
    EXPECT_EQ(plugged[1].field("id"), "1");
    EXPECT_EQ(plugged[1].field("profile"), "XboxSeries");
}

TEST_F(HostInputTest, SeventeenthPadWaitsForAFreedSlot) {
    auto host = make();
    // Guest 1's pads 0–7 fill slots 0–7 and guest 2's pads 8–15 fill slots 8–15, so every slot is
    // taken.
    for (std::uint8_t i = 0; i < 16; ++i) host->input(i < 8 ? 1 : 2, pad(i));
    ASSERT_EQ(driver->pads().size(), 16u);
    capture.clear();
    auto creates = driver->request_count(create_code);

    // Both states are dropped: with no free slot the handler neither asks the driver nor logs.
    host->input(3, pad(0));
    host->input(3, pad(0));
    EXPECT_EQ(driver->request_count(create_code), creates) << "no slot, no request";
    EXPECT_TRUE(capture.records().empty()) << "dropped without a log";

    host->input(2, input::PadRemovedEvent{10});  // guest 2's pad 10 holds slot 10
    auto unplugged = capture.find("virtual controller unplugged");
    ASSERT_EQ(unplugged.size(), 1u);
    EXPECT_EQ(unplugged[0].field("id"), "10");
    // The next state from guest 3 takes freed slot 10, so it is the pad's first and only state
    // there.
    host->input(3, pad(0, input::buttons::b));
    auto pads = driver->pads();
    ASSERT_EQ(pads.size(), 16u);
    ASSERT_EQ(pads[10].states.size(), 1u);
    EXPECT_EQ(pads[10].states[0].buttons, input::buttons::b);
}

TEST_F(HostInputTest, DriverOpenIsRetriedTenSecondsAfterTheLastAttempt) {
    driver->set_devices({});
    auto host = make();
    // The first pad event opens the driver; with no device listed it warns once with no fields.
    host->input(1, pad(0));
    auto warnings = capture.find("the virtual gamepad driver is not installed (friends' controllers are not shared)");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, logging::Level::warn);
    EXPECT_TRUE(warnings[0].fields.empty());
    EXPECT_EQ(driver->list_calls(), 1u);

    capture.clear();
    driver->set_devices({u"\\\\?\\gamepad#0"});  // installed meanwhile
    // Just short of ten seconds after the failed attempt, so neither pad event nor the feedback
    // poll lists devices again.
    clock->advance(9999ms);
    host->input(1, pad(0));
    host->input(2, pad(0));
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(driver->list_calls(), 1u) << "no attempt within 10 s";
    EXPECT_TRUE(host->feedback(1).empty());

    // Exactly ten seconds after the failed attempt: this pad event lists devices again, opens one
    // handle and creates slot 0.
    clock->advance(1ms);
    host->input(1, pad(0));
    EXPECT_EQ(driver->list_calls(), 2u);
    EXPECT_EQ(driver->pads().size(), 1u);
    EXPECT_EQ(driver->open_handles(), 1u);

    // Once open, the driver stays open and is not looked for again.
    clock->advance(60s);
    host->input(2, pad(0));
    EXPECT_EQ(driver->list_calls(), 2u);
}

TEST_F(HostInputTest, EveryFailedOpenWaitsTenSecondsFromItsOwnStart) {
    // The driver answers the version query with protocol 3-3, so each open fails after the query
    // and closes its handle again.
    driver->set_query_reply(3, 3, 0x7C);
    auto host = make();
    host->input(1, pad(0));
    // Attempts run at 0 s and 10 s; the one at 15 s is skipped because only 5 s have passed since
    // the second attempt began.
    clock->advance(10s);
    host->input(1, pad(0));
    clock->advance(5s);
    host->input(1, pad(0));
    EXPECT_EQ(driver->list_calls(), 2u);
    EXPECT_EQ(capture.find("the virtual gamepad driver speaks protocol 3-3, not 2").size(), 2u);
    EXPECT_EQ(driver->open_handles(), 0u);
}

TEST(HostInputModels, ChoiceAndFallback) {
    using input::Emulation;
    using input::PadFamily;
    using windows::host_input::choose_model;
    // Each case pairs the requested emulation, the guest pad's family and the driver's
    // offered-model mask with the expected model.
    struct Case {
        Emulation emulation;
        PadFamily family;
        std::uint32_t mask;
        PadModel model;
    };
    const Case cases[] = {
        {Emulation::automatic, PadFamily::play_station, 0x7C, PadModel::DualSense},
        {Emulation::automatic, PadFamily::xbox, 0x7C, PadModel::XboxSeries},
        {Emulation::xbox, PadFamily::play_station, 0x7C, PadModel::XboxSeries},
        {Emulation::dualshock4, PadFamily::xbox, 0x7C, PadModel::DualShock4},
        {Emulation::dualshock4, PadFamily::play_station, 0x7C, PadModel::DualShock4},
        {Emulation::dualsense, PadFamily::xbox, 0x7C, PadModel::DualSense},
        // Not offered: Xbox Series, even when that is not offered either.
        {Emulation::automatic, PadFamily::play_station, 0x7C & ~0x20u, PadModel::XboxSeries},
        {Emulation::dualshock4, PadFamily::xbox, 0x08, PadModel::XboxSeries},
        {Emulation::dualsense, PadFamily::play_station, 0, PadModel::XboxSeries},
        {Emulation::dualsense, PadFamily::play_station, 0x20, PadModel::DualSense},
    };
    // When the requested model is absent from the mask, the choice falls back to XboxSeries,
    // including a mask of 0, where XboxSeries is not offered either.
    for (const auto& c : cases) {
        EXPECT_EQ(choose_model(c.emulation, c.family, c.mask), c.model)
            << input::name(c.emulation) << " " << input::name(c.family) << " mask " << c.mask;
    }
}

TEST_F(HostInputTest, ModelsReachTheDriver) {
    // Without DualSense on offer, an automatic handler turns a PlayStation pad into XboxSeries,
    // which reaches the driver as model 4.
    driver->set_query_reply(2, 2, 0x7C & ~0x20u);  // no DualSense
    auto automatic = make();
    automatic->input(1, pad(0, 0, input::PadFamily::play_station));
    EXPECT_EQ(models(), (std::map<std::uint32_t, std::uint16_t>{{0, 4}}));
    EXPECT_EQ(capture.find("virtual controller plugged in").at(0).field("profile"), "XboxSeries");
    // Destroying the first handler empties the driver double's pads, so the next handler gets slot
    // 0 again and its log is the second record.
    automatic.reset();

    auto dualshock = make(input::Emulation::dualshock4);
    dualshock->input(1, pad(0, 0, input::PadFamily::xbox));
    EXPECT_EQ(models(), (std::map<std::uint32_t, std::uint16_t>{{0, 5}}));
    EXPECT_EQ(capture.find("virtual controller plugged in").at(1).field("profile"), "DualShock4");
}

TEST_F(HostInputTest, RumbleIsReportedOncePerChange) {
    auto host = make();
    // Polling before any pad exists returns nothing.
    EXPECT_TRUE(host->feedback(1).empty());
    host->input(1, pad(0));
    host->input(1, pad(1));
    // Slots: guest 1 pad 0 in slot 0, guest 1 pad 1 in slot 1, guest 2 pad 0 in slot 2.
    host->input(2, pad(0));

    auto requests = driver->requests().size();
    // An unknown guest owns no slot, so its poll sends the driver no request.
    EXPECT_TRUE(host->feedback(9).empty());
    EXPECT_EQ(driver->requests().size(), requests) << "a guest without pads costs no request";

    for (int i = 0; i < 3; ++i) driver->push_output(1, 4, motors(500, 600));
    driver->push_output(2, 4, motors(1, 2));
    // Three identical outputs on slot 1 give one rumble, tagged with guest 1's pad index 1, and
    // later polls return nothing; slot 2's output goes only to guest 2.
    EXPECT_EQ(rumbles(host->feedback(1)), (std::vector<Rumble>{{1, 500, 600}}));
    EXPECT_TRUE(host->feedback(1).empty());
    EXPECT_TRUE(host->feedback(1).empty());
    EXPECT_EQ(rumbles(host->feedback(2)), (std::vector<Rumble>{{0, 1, 2}}));

    // Slot 0 sees 1000/0, the same again, then 0/0: only the two changes are reported, however
    // many polls collect them.
    for (auto [low, high] : {std::pair{1000, 0}, std::pair{1000, 0}, std::pair{0, 0}}) {
        driver->push_output(0, 5, motors(static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)));
    }
    std::vector<Rumble> seen;
    for (int i = 0; i < 4; ++i) {
        auto got = rumbles(host->feedback(1));
        seen.insert(seen.end(), got.begin(), got.end());
    }
    EXPECT_EQ(seen, (std::vector<Rumble>{{0, 1000, 0}, {0, 0, 0}}));

    // Outputs without motors and failed polls change nothing.
    driver->push_output(0, 2, motors(7, 7));
    EXPECT_TRUE(host->feedback(1).empty());
    // With polling failing, the output pushed next is never read, so no rumble is reported.
    driver->fail(poll_code);
    driver->push_output(0, 4, motors(9, 9));
    EXPECT_TRUE(host->feedback(1).empty());
}

TEST_F(HostInputTest, ANewPadInAReusedSlotGetsItsFirstRumble) {
    auto host = make();
    host->input(1, pad(0));
    driver->push_output(0, 4, motors(300, 300));
    EXPECT_EQ(rumbles(host->feedback(1)).size(), 1u);

    host->input(1, input::PadRemovedEvent{0});
    // Pad 4 takes the slot pad 0 freed; its state on that slot starts fresh, so the same 300/300
    // counts as a change and carries index 4.
    host->input(1, pad(4));  // takes slot 0 again
    ASSERT_EQ(driver->pads().count(0), 1u);
    driver->push_output(0, 4, motors(300, 300));
    EXPECT_EQ(rumbles(host->feedback(1)), (std::vector<Rumble>{{4, 300, 300}}));
}

TEST_F(HostInputTest, RefusedUpdateKeepsThePad) {
    auto host = make();
    host->input(1, pad(0));
    // A failed state update is only logged at debug level; the pad stays plugged in.
    driver->fail(submit_code);
    host->input(1, pad(0, input::buttons::x));
    auto refused = capture.find("controller update refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, logging::Level::debug);
    EXPECT_EQ(refused[0].field("error").value_or("").rfind("the virtual gamepad driver refused a request: ", 0), 0u);

    driver->clear_failures();
    // Once the driver accepts again, updates go to the same slot and no second create is sent.
    host->input(1, pad(0, input::buttons::y));
    auto pads = driver->pads();
    ASSERT_EQ(pads.size(), 1u);
    EXPECT_EQ(pads[0].states.back().buttons, input::buttons::y);
    EXPECT_EQ(driver->request_count(create_code), 1u);
}

TEST_F(HostInputTest, RefusedControllerIsRetriedOncePerSecondWithOneWarningPerStreak) {
    auto host = make();
    // Creating pad 0 fails and starts a streak with one warning carrying the driver's error text.
    driver->fail(create_code, std::make_error_code(std::errc::not_supported));
    host->input(1, pad(0));
    auto warned = capture.find("could not plug in a virtual controller");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"),
              "the virtual gamepad driver refused a request: Operation not supported (os error 95)");

    // Updates within the second are dropped without a request.
    for (int i = 0; i < 50; ++i) {
        clock->advance(10ms);
        host->input(1, pad(0));
    }
    EXPECT_EQ(driver->request_count(create_code), 1u);

    // Another pad is not held back by this one's refusals.
    host->input(1, pad(1));
    EXPECT_EQ(driver->request_count(create_code), 2u);

    // One second after pad 0's first attempt it is retried; the retry belongs to the same streak,
    // so the warning count stays at two.
    clock->advance(500ms);  // a second after pad 0's refusal
    host->input(1, pad(0));
    EXPECT_EQ(driver->request_count(create_code), 3u);
    EXPECT_EQ(capture.find("could not plug in a virtual controller").size(), 2u) << "one per pad";

    driver->clear_failures();
    // The retry clock restarts at each attempt: 999 ms after the second attempt nothing is sent,
    // and at 1000 ms the create succeeds.
    clock->advance(999ms);
    host->input(1, pad(0));
    EXPECT_EQ(driver->request_count(create_code), 3u);
    clock->advance(1ms);
    host->input(1, pad(0));
    EXPECT_EQ(driver->pads().size(), 1u);
    EXPECT_EQ(capture.find("virtual controller plugged in").size(), 1u);

    // A refusal after the pad was plugged in again starts a new streak with its own warning.
    host->input(1, input::PadRemovedEvent{0});
    driver->fail(create_code);
    host->input(1, pad(0));
    EXPECT_EQ(capture.find("could not plug in a virtual controller").size(), 3u);
}

TEST_F(HostInputTest, GuestLeftUnplugsOnlyThatGuestsPads) {
    auto host = make();
    host->input(1, pad(0));
    host->input(2, pad(0));
    host->input(1, pad(3));
    capture.clear();

    // A guest with no pads: no log and no request.
    host->guest_left(9);
    EXPECT_TRUE(capture.records().empty());

    // Guest 1's pads sit in slots 0 and 2; both are destroyed, leaving only guest 2's pad in slot
    // 1.
    host->guest_left(1);
    auto unplugged = capture.find("virtual controller unplugged");
    ASSERT_EQ(unplugged.size(), 2u);
    EXPECT_EQ(unplugged[0].field("guest"), "1");
    EXPECT_EQ(unplugged[0].field("pad"), "0");
    EXPECT_EQ(unplugged[1].field("pad"), "3");
    EXPECT_EQ(unplugged[1].field("id"), "2");
    EXPECT_EQ(models(), (std::map<std::uint32_t, std::uint16_t>{{1, 4}}));
    EXPECT_EQ(driver->request_count(destroy_code), 2u);

    // Removing a pad the guest never sent sends no destroy request.
    host->input(2, input::PadRemovedEvent{5});  // no such pad: nothing
    EXPECT_EQ(driver->request_count(destroy_code), 2u);
}

TEST_F(HostInputTest, FailedUnplugStillForgetsThePad) {
    auto host = make();
    host->input(1, pad(0));
    driver->fail(destroy_code);
    // The destroy request fails, yet the pad is logged as unplugged and its slot is released.
    host->input(1, input::PadRemovedEvent{0});
    EXPECT_EQ(capture.find("virtual controller unplugged").size(), 1u);
    driver->clear_failures();
    host->input(2, pad(0));
    auto requests = driver->requests();
    auto last_create =
        std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) { return r.code == create_code; });
    ASSERT_NE(last_create, requests.rend());
    EXPECT_EQ(driver->request_count(create_code), 2u);
    // The test checks the slot at byte 8 of the create request: guest 2's pad is given slot 0.
    EXPECT_EQ(last_create->input.at(8), 0) << "slot 0 is free again";
}

TEST_F(HostInputTest, DestroyingTheHandlerClosesTheDriverWithoutUnplugging) {
    auto host = make();
    host->input(1, pad(0));
    host->input(1, pad(1));
    // Destruction closes the driver handle without sending a destroy request per pad; the test
    // expects the driver double to hold no pads afterwards.
    host.reset();
    EXPECT_EQ(driver->open_handles(), 0u);
    EXPECT_EQ(driver->request_count(destroy_code), 0u);
    EXPECT_TRUE(driver->pads().empty());
}

TEST_F(HostInputTest, KeyboardAndMouseGoToTheInjectorWhateverThePadsDo) {
    // With no driver the pad event is dropped, yet the four keyboard and mouse events still each
    // make one injector call.
    driver->set_devices({});
    topology->set(ombrafell_test::ScriptedTopology::Adapters{windows::stand_in::AdapterOutputs{
                      {windows::stand_in::DesktopRect{0, 0, 1920, 1080}}}},
                  windows::stand_in::VirtualScreen{0, 0, 1920, 1080});
    auto host = make();
    host->input(1, pad(0));
    host->input(1, input::KeyEvent{0x1E, false, true});
    host->input(1, input::MouseMoveEvent{65535, 65535});
    host->input(1, input::MouseButtonEvent{input::MouseButton::right, true});
    host->input(1, input::WheelEvent{120, true});
    auto calls = sink->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].inputs[0].type, windows::stand_in::INPUT_KEYBOARD);
    EXPECT_EQ(calls[1].inputs[0].mi.dx, 65535);
    EXPECT_EQ(calls[2].inputs[0].mi.flags, 0x0008u);
    EXPECT_EQ(calls[3].inputs[0].mi.flags, 0x1000u);
}

TEST_F(HostInputTest, ConcurrentGuestsNeverShareASlot) {
    auto host = make();
    std::vector<std::thread> guests;
    for (std::uint64_t guest = 1; guest <= 4; ++guest) {
        guests.emplace_back([&, guest] {
            for (int round = 0; round < 50; ++round) {
                // The round number doubles as the button mask, so each slot's last state shows
                // which round wrote it last.
                for (std::uint8_t p = 0; p < 4; ++p) host->input(guest, pad(p, round));
                (void)host->feedback(guest);
                host->input(guest, input::KeyEvent{0x1E, false, round % 2 == 0});
                // Rounds 4, 14, 24, 34 and 44 remove pad 0 or 2 of each guest; the next round
                // plugs it in again, so at the end all 16 slots are full, each with buttons 49.
                if (round % 10 == 4) host->input(guest, input::PadRemovedEvent{static_cast<std::uint8_t>(round % 4)});
            }
        });
    }
    for (auto& t : guests) t.join();
    auto pads = driver->pads();
    EXPECT_EQ(pads.size(), 16u);
    for (auto& [slot, p] : pads) EXPECT_EQ(p.states.back().buttons, 49u) << "slot " << slot;
}

TEST(HostInputSystem, WithoutTheDriverPadEventsAreDroppedAndNothingFails) {
    logging::Capture capture;
    // Built without a test environment; per the test's name the driver is absent here, so both pad
    // events are dropped and the warning appears once.
    HostInput host(0, input::Emulation::automatic);
    host.input(1, input::PadEvent{});
    host.input(1, input::PadEvent{});
    EXPECT_EQ(capture.find("the virtual gamepad driver is not installed (friends' controllers are not shared)").size(),
              1u);
    // With no driver open, polling and a guest leaving return without effect.
    EXPECT_TRUE(host.feedback(1).empty());
    host.guest_left(1);
}

}  // namespace
