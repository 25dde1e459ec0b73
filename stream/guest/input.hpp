// Turns what happens in the guest's video window into input events for the host, keeping
// the keys and mouse buttons held so that all of them can be let go when the window loses
// its focus or the stream ends; and stamps events with the host-clock time of sending.
#pragma once

#include <bitset>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "stream/geometry.hpp"
#include "stream/guest/shared.hpp"
#include "stream/input.hpp"
#include "stream/net/control.hpp"

namespace ombrafell_stream::guest {

// What translation needs of the End button drawn over the picture: it follows the pointer,
// and a press over it is not the host's.
class EndButtonView {
public:
    virtual ~EndButtonView() = default;
    virtual void pointer_moved(std::int32_t x, std::int32_t y) = 0;
    // Whether the pointer is over the button shown on the picture at `video`.
    virtual bool hovered(const geometry::Rect& video) const = 0;
};

class InputTranslator {
public:
    // The events one window record makes. `letterbox` is where the picture is shown in the
    // client area; pointer positions are scaled to 0..65535 across it and clamped to its
    // edges.
    std::vector<input::InputEvent> translate(const input::WindowInput& record, const geometry::Rect& letterbox,
                                             EndButtonView& end_button);

    // A key-up for every held key (in no particular order), then a button-up for every held
    // button from left to forward; nothing is held afterwards.
    std::vector<input::InputEvent> release_all();

private:
    std::set<std::pair<std::uint16_t, bool>> held_keys_;
    std::bitset<5> held_buttons_;
};

// "timed-input" carrying the estimated host stream-clock time of sending (0 when the
// estimate is not positive), or plain "input" before the first clock sample.
net::control::GuestEvent timed_input(Shared& shared, input::InputEvent event);

}  // namespace ombrafell_stream::guest
