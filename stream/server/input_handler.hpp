// The interface through which the host server delivers guest input.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/input.hpp"
#include "stream/net/control.hpp"

namespace ombrafell_stream::server {

// A live guest connection's stable identifier, distinct among live connections.
using SessionId = std::uint64_t;

// Shared by every session task; implementations accept calls from several at once. The
// server never calls it while holding a lock of its own.
class InputHandler {
public:
    virtual ~InputHandler() = default;
    // Delivers one input event of that guest.
    virtual void input(SessionId guest, const input::InputEvent& event) = 0;
    // That guest's stream ended: release what is held for it (its virtual gamepads).
    virtual void guest_left(SessionId guest) = 0;
    // Force-feedback news for that guest's gamepads since the last call ("rumble" events).
    virtual std::vector<net::control::HostEvent> feedback(SessionId guest) = 0;
};

}  // namespace ombrafell_stream::server
