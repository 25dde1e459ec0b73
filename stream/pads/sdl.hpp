// The few gamepad calls of the SDL layer that the local gamepads use, in one place: SDL 2's
// game controller interface under the names the gamepad code thinks in. Buttons and axes
// are numbered as the gamepad layer numbers them (south, east, west, north, back, guide,
// start, left stick, right stick, left shoulder, right shoulder, d-pad up, down, left,
// right; left x, left y, right x, right y, left trigger, right trigger), positionally.
// Every call must come from the one thread that started the layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream/error.hpp"

struct _SDL_GameController;

namespace ombrafell_stream::pads::sdl {

// Background events on, then SDL, its gamepad and its event subsystems. Failures are
// "starting SDL: ..." and "reading controllers: ..." with SDL's text; whatever was started
// is shut down again.
Status start();
// Events, gamepads, then SDL itself.
void stop();

// The last SDL error text.
std::string last_error();

struct Event {
    enum class Type { gamepad_added, gamepad_removed, other };
    Type type = Type::other;
    // For an addition, what `Gamepad::open` takes; for a removal, the gamepad's instance id.
    std::int32_t id = 0;
};

// Waits up to `milliseconds` for one event.
std::optional<Event> wait_event(int milliseconds);
// Takes one event without waiting.
std::optional<Event> poll_event();

enum class Type { ps3, ps4, ps5, other };

class Gamepad {
public:
    // Opens the gamepad an addition or `gamepads` named; none when SDL cannot.
    static std::optional<Gamepad> open(std::int32_t id);
    ~Gamepad();
    Gamepad(Gamepad&& other) noexcept;
    Gamepad& operator=(Gamepad&& other) noexcept;
    Gamepad(const Gamepad&) = delete;
    Gamepad& operator=(const Gamepad&) = delete;

    std::uint32_t instance_id() const;
    std::uint16_t vendor() const;   // 0 when unknown
    std::uint16_t product() const;  // 0 when unknown
    std::optional<std::string> name() const;
    Type type() const;
    bool button(int button) const;
    std::int16_t axis(int axis) const;
    // Runs the motors for `milliseconds`; whether SDL took it.
    bool rumble(std::uint16_t low, std::uint16_t high, std::uint32_t milliseconds) const;

private:
    explicit Gamepad(_SDL_GameController* handle) : handle_(handle) {}
    _SDL_GameController* handle_ = nullptr;
};

// The ids of the gamepads connected now, in SDL's order; fails with SDL's text.
Result<std::vector<std::int32_t>> gamepads();

}  // namespace ombrafell_stream::pads::sdl
