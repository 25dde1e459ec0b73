// The host's handler of guests' input: keyboard and mouse go to the injector, each guest
// gamepad becomes a virtual controller of the gamepad driver, and the rumble that games
// send to those controllers goes back to their guests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "stream/input.hpp"
#include "stream/net/control.hpp"
#include "stream/server/input_handler.hpp"
#include "stream/windows/gamepad.hpp"
#include "stream/windows/inject.hpp"
#include "stream/windows/stand_in/desktop_topology.hpp"
#include "stream/windows/stand_in/device_io.hpp"
#include "stream/windows/stand_in/send_input.hpp"

namespace ombrafell_stream::windows::host_input {

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

// Attempts to open the driver are at least this far apart, from the start of one to the next.
inline constexpr std::chrono::seconds open_interval{10};
// A pad whose controller the driver refused is tried again at most this often.
inline constexpr std::chrono::seconds plug_retry_interval{1};

// What the handler talks to: the desktop, the driver's device and the monotonic clock.
struct Environment {
    std::shared_ptr<stand_in::SendInput> send_input;
    std::shared_ptr<stand_in::DesktopTopology> topology;
    std::shared_ptr<stand_in::DeviceIo> devices;
    Clock now;
};

// This system's desktop and devices, and the steady clock.
Environment system_environment();

// The model a pad is plugged in as: by the host's setting and, on automatic, the pad's
// family; Xbox Series whenever the driver does not offer the choice.
gamepad::PadModel choose_model(input::Emulation emulation, input::PadFamily family, std::uint32_t offered);

// A guest's pad: the guest's connection and its own pad index.
using PadKey = std::pair<server::SessionId, std::uint8_t>;

struct Pads {
    // Set by the first open that succeeds, and kept for the life of the handler.
    std::optional<gamepad::Driver> driver;
    // The start of the latest attempt to open the driver, whatever came of it.
    std::optional<Instant> last_open;
    // The driver slot (0..15) of every pad whose controller the driver accepted.
    std::map<PadKey, std::uint32_t> slots;
    // The rumble last returned for a slot.
    std::map<std::uint32_t, gamepad::Rumble> last_rumble;
    input::Emulation emulation = input::Emulation::automatic;
    // Pads whose controller the driver refused, with the start of the latest refused attempt;
    // an entry stands for a run of refusals that has been warned about once.
    std::map<PadKey, Instant> refused;

    void remove(server::SessionId guest, std::uint8_t pad);
};

class HostInput final : public server::InputHandler {
public:
    // For screen index `screen` and the controller setting; opens nothing.
    HostInput(std::uint32_t screen, input::Emulation emulation);
    HostInput(std::uint32_t screen, input::Emulation emulation, Environment environment);
    // Closes the driver, which unplugs every controller made through it.
    ~HostInput() override = default;

    void input(server::SessionId guest, const input::InputEvent& event) override;
    void guest_left(server::SessionId guest) override;
    std::vector<net::control::HostEvent> feedback(server::SessionId guest) override;

private:
    void pad_state(server::SessionId guest, const input::PadEvent& event);

    std::shared_ptr<stand_in::DeviceIo> devices_;
    Clock now_;
    std::mutex pads_mutex_;
    Pads pads_;
    inject::Injector injector_;
};

}  // namespace ombrafell_stream::windows::host_input
