/*
 * Reads the guest's gamepads through the SDL wrapper and turns them into input events for the
 * host. Each iterate waits briefly for SDL events and adds or removes slots keyed by SDL instance
 * id. It samples pad states, sends the queued events over the link stamped through the shared
 * state, then plays queued rumble. controller_key and is_unshared decide which pads are kept back.
 * run and list each start SDL, and a Started guard stops it on every return after a successful
 * start.
 */
#include "stream/pads/pads.hpp"

#include <bitset>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "stream/guest/input.hpp"
#include "stream/log.hpp"
#include "stream/pads/sdl.hpp"

namespace ombrafell_stream::pads {
namespace {

constexpr const char* target = "ombrafell_stream::pads";

using guest::Clock;
using guest::Instant;

// This bounds how long one iteration blocks, so the running flag and queued rumble are checked at
// least this often.
constexpr std::chrono::milliseconds event_wait{2};
constexpr std::chrono::milliseconds settle_time{300};
constexpr int settle_wait_ms = 20;

// Gamepad-layer buttons and the bits they set in the state's button word.
struct ButtonBit {
    int button;
    std::uint32_t bit;
};
// Button numbers follow the positional order listed in sdl.hpp, so 0 is south and 4 is back.
constexpr ButtonBit button_bits[] = {
    {11, input::buttons::dpad_up},      {12, input::buttons::dpad_down},
    {13, input::buttons::dpad_left},    {14, input::buttons::dpad_right},
    {6, input::buttons::start},         {4, input::buttons::back},
    {7, input::buttons::left_stick},    {8, input::buttons::right_stick},
    {9, input::buttons::left_shoulder}, {10, input::buttons::right_shoulder},
    {5, input::buttons::guide},         {0, input::buttons::a},
    {1, input::buttons::b},             {2, input::buttons::x},
    {3, input::buttons::y},
};
enum Axis { left_x = 0, left_y = 1, right_x = 2, right_y = 3, left_trigger = 4, right_trigger = 5 };

// last is the state most recently sent, used to detect changes; pad is the number the host knows
// the pad by.
struct Slot {
    sdl::Gamepad gamepad;
    input::PadState last;
    std::uint8_t pad = 0;
    input::PadFamily family = input::PadFamily::xbox;
};

input::PadState sample(const sdl::Gamepad& gamepad) {
    input::PadState state;
    for (const auto& [button, bit] : button_bits) {
        if (gamepad.button(button)) state.buttons |= bit;
    }
    state.lx = gamepad.axis(left_x);
    state.ly = input::axis_upwards(gamepad.axis(left_y));
    state.rx = gamepad.axis(right_x);
    state.ry = input::axis_upwards(gamepad.axis(right_y));
    state.lt = input::trigger_level(gamepad.axis(left_trigger));
    state.rt = input::trigger_level(gamepad.axis(right_trigger));
    return state;
}

// Shuts SDL down when the operation ends, however it ends.
struct Started {
    // Started is constructed only after sdl::start succeeded, so stop never runs on a failed
    // start.
    ~Started() { sdl::stop(); }
};

class PadReader {
public:
    PadReader(const std::vector<std::string>& unshared, guest::Link& link, guest::Shared& shared)
        : unshared_(unshared), link_(link), shared_(shared), last_refresh_(Clock::now()) {}

    // Every 100 ms all pads are sampled and sent even when unchanged. Between those refreshes,
    // pads are sampled only if some SDL event arrived since the last sample. An idle pad therefore
    // still produces one PadEvent per 100 ms.
    void iterate(RumbleQueue& rumble) {
        take_events();
        const auto now = Clock::now();
        bool full = false;
        bool sampling = true;
        if (now - last_refresh_ >= full_refresh_interval) {
            full = true;
            last_refresh_ = now;
        } else if (!event_seen_) {
            sampling = false;
        }
        if (sampling) {
            event_seen_ = false;
            sample_all(full);
        }
        // Events go out in the order they were queued, so a removal precedes any later states.
        for (auto& event : outgoing_) link_.send(guest::timed_input(shared_, std::move(event)));
        outgoing_.clear();
        play_rumble(rumble);
    }

    // Every pad is closed; no removal is reported.
    void close_all() { slots_.clear(); }

private:
    void take_events() {
        // The first read blocks up to 2 ms and the rest drain without waiting. Any event type, not
        // just a pad change, marks that sampling is due.
        auto event = sdl::wait_event(static_cast<int>(event_wait.count()));
        while (event) {
            event_seen_ = true;
            if (event->type == sdl::Event::Type::gamepad_added) {
                added(event->id);
            } else if (event->type == sdl::Event::Type::gamepad_removed) {
                removed(static_cast<std::uint32_t>(event->id));
            }
            event = sdl::poll_event();
        }
    }

    void added(std::int32_t id) {
        auto gamepad = sdl::Gamepad::open(id);
        if (!gamepad) return;
        // Without a key (vendor or product 0), a pad can never match the unshared list and is
        // always shared.
        if (auto key = controller_key(gamepad->vendor(), gamepad->product()); key && is_unshared(*key, unshared_)) {
            return;  // closed as it goes
        }
        const std::uint32_t instance = gamepad->instance_id();
        std::optional<std::uint8_t> number;
        if (auto existing = slots_.find(instance); existing != slots_.end()) {
            // The same pad announced again keeps its number.
            number = existing->second.pad;
        } else {
            // Only numbers held by open slots count as taken; if lowest_free_pad gives none, the
            // pad is not added.
            std::bitset<256> held;
            for (const auto& [_, slot] : slots_) held.set(slot.pad);
            number = input::lowest_free_pad(held);
        }
        if (!number) return;
        const auto type = gamepad->type();
        // PS3, PS4 and PS5 types report the PlayStation family and every other type reports Xbox.
        const auto family = (type == sdl::Type::ps3 || type == sdl::Type::ps4 || type == sdl::Type::ps5)
                                ? input::PadFamily::play_station
                                : input::PadFamily::xbox;
        logging::info(target, "controller shared",
                      {logging::field("pad", *number), logging::field("name", gamepad->name().value_or(""))});
        // Re-adding an instance replaces its slot, closing the old handle. It also resets last, so
        // the next sample is sent if it differs from the default state.
        slots_.insert_or_assign(instance, Slot{std::move(*gamepad), input::PadState{}, *number, family});
    }

    // An instance with no slot, such as an unshared pad, is ignored, so the host never hears about
    // pads it was never given.
    void removed(std::uint32_t instance) {
        auto found = slots_.find(instance);
        if (found == slots_.end()) return;
        const std::uint8_t pad = found->second.pad;
        slots_.erase(found);
        outgoing_.push_back(input::PadRemovedEvent{pad});
    }

    void sample_all(bool full) {
        for (auto& [_, slot] : slots_) {
            const auto state = sample(slot.gamepad);
            if (state == slot.last && !full) continue;
            slot.last = state;
            outgoing_.push_back(input::PadEvent{slot.pad, slot.family, state});
        }
    }

    // All queued requests are drained. A request naming a pad number that no slot holds is
    // dropped, and whether SDL accepted the rumble is ignored.
    void play_rumble(RumbleQueue& rumble) {
        while (auto request = rumble.try_pop()) {
            for (const auto& [_, slot] : slots_) {
                if (slot.pad != request->pad) continue;
                (void)slot.gamepad.rumble(request->low, request->high, rumble_ms);
                break;
            }
        }
    }

    const std::vector<std::string>& unshared_;
    guest::Link& link_;
    guest::Shared& shared_;
    std::unordered_map<std::uint32_t, Slot> slots_;
    Instant last_refresh_;
    bool event_seen_ = false;
    std::vector<input::InputEvent> outgoing_;
};

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, and other bytes must match exactly.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> controller_key(std::uint16_t vendor, std::uint16_t product) {
    // For example, vendor 0x12ab and product 0x3 give "12ab:0003".
    if (vendor == 0 || product == 0) return std::nullopt;
    return fmt::format("{:04x}:{:04x}", vendor, product);
}

bool is_unshared(std::string_view key, const std::vector<std::string>& unshared) {
    for (const auto& u : unshared) {
        if (ascii_equal_ignoring_case(key, u)) return true;
    }
    return false;
}

Status run(const std::vector<std::string>& unshared, guest::Link& link, guest::Shared& shared,
           RumbleQueue& rumble) {
    OMB_TRY(sdl::start());
    Started started;
    PadReader reader(unshared, link, shared);
    while (shared.running.load()) reader.iterate(rumble);
    reader.close_all();
    return {};
}

Result<std::vector<Listed>> list() {
    OMB_TRY(sdl::start());
    Started started;
    const auto settle_start = Clock::now();
    while (Clock::now() - settle_start < settle_time) (void)sdl::wait_event(settle_wait_ms);

    auto ids = sdl::gamepads();
    if (!ids) return Error("listing controllers: " + ids.error().to_string());
    std::vector<Listed> pads;
    for (const auto id : *ids) {
        auto gamepad = sdl::Gamepad::open(id);
        // Pads SDL cannot open are left out of the list instead of failing it.
        if (!gamepad) continue;
        pads.push_back(Listed{gamepad->name().value_or("Controller"),
                              controller_key(gamepad->vendor(), gamepad->product())});
    }
    return pads;
}

}  // namespace ombrafell_stream::pads
