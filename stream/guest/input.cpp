/*
 * Turns window records into host input events while recording held keys in a set and held mouse
 * buttons in a five-bit mask. Key and button records update that state before their event is
 * emitted, and any record other than a key, pointer, button or wheel makes release_all emit a
 * release for everything held and clear both. timed_input reads the guest clock under Shared's
 * clock_mutex and converts it through the clock estimate.
 */
#include "stream/guest/input.hpp"

#include <algorithm>
#include <variant>

namespace ombrafell_stream::guest {
namespace {

// A window button's index selects its entry here, and bit b of held_buttons_ stands for
// mouse_buttons[b].
constexpr input::MouseButton mouse_buttons[] = {input::MouseButton::left, input::MouseButton::right,
                                                input::MouseButton::middle, input::MouseButton::back,
                                                input::MouseButton::forward};

// A position along one side of the picture, clamped to it, as 0..65535.
std::uint16_t scale(std::int32_t position, std::uint32_t start, std::uint32_t length) {
    // A zero length counts as 1. E.g. start 100, length 1000, position 600: inside = 500, giving
    // 500 * 65535 / 1000 = 32767; positions before the start give 0 and past the end 65535.
    const std::int64_t extent = std::max<std::uint32_t>(length, 1);
    const std::int64_t inside = std::clamp<std::int64_t>(std::int64_t{position} - start, 0, extent);
    return static_cast<std::uint16_t>(inside * 65535 / extent);
}

}  // namespace

std::vector<input::InputEvent> InputTranslator::translate(const input::WindowInput& record,
                                                          const geometry::Rect& letterbox,
                                                          EndButtonView& end_button) {
    std::vector<input::InputEvent> events;
    if (const auto* key = std::get_if<input::WindowKey>(&record)) {
        // Keys are told apart by scan code and extended flag; repeated downs keep one entry, so
        // one release follows.
        const std::pair id{key->scan, key->extended};
        if (key->down) {
            held_keys_.insert(id);
        } else {
            held_keys_.erase(id);
        }
        events.push_back(input::KeyEvent{key->scan, key->extended, key->down});
    } else if (const auto* pointer = std::get_if<input::WindowPointer>(&record)) {
        // The End button learns of every move, also of those outside the letterbox.
        end_button.pointer_moved(pointer->x, pointer->y);
        events.push_back(input::MouseMoveEvent{scale(pointer->x, letterbox.x, letterbox.width),
                                               scale(pointer->y, letterbox.y, letterbox.height)});
    } else if (const auto* button = std::get_if<input::WindowButton>(&record)) {
        // Button indices beyond the five known ones are dropped without any event.
        if (button->button >= std::size(mouse_buttons)) return events;
        if (button->pressed) {
            // A press over the End button is neither sent nor marked as held.
            if (end_button.hovered(letterbox)) return events;
            held_buttons_.set(button->button);
        } else {
            held_buttons_.reset(button->button);
        }
        events.push_back(input::MouseButtonEvent{mouse_buttons[button->button], button->pressed});
    } else if (const auto* wheel = std::get_if<input::WindowWheel>(&record)) {
        events.push_back(input::WheelEvent{wheel->delta, wheel->horizontal});
    } else {
        // Any other record releases everything held and sends those releases in place of a single
        // event.
        events = release_all();
    }
    return events;
}

std::vector<input::InputEvent> InputTranslator::release_all() {
    std::vector<input::InputEvent> events;
    for (const auto& [scan, extended] : held_keys_) events.push_back(input::KeyEvent{scan, extended, false});
    held_keys_.clear();
    // Walks the buttons by index, so releases go out from left to forward.
    for (std::size_t b = 0; b < std::size(mouse_buttons); ++b) {
        if (held_buttons_.test(b)) events.push_back(input::MouseButtonEvent{mouse_buttons[b], false});
    }
    held_buttons_.reset();
    return events;
}

net::control::GuestEvent timed_input(Shared& shared, input::InputEvent event) {
    using net::control::GuestEvent;
    // The lock keeps the clock estimate from changing during the conversion.
    std::lock_guard guard(shared.clock_mutex);
    const auto sent = shared.clock.to_host(shared.local_us());
    // to_host gives nothing before the first clock sample, so the event is sent untimed.
    if (!sent) return GuestEvent{GuestEvent::Input{std::move(event)}};
    return GuestEvent{GuestEvent::TimedInput{std::move(event), *sent}};
}

}  // namespace ombrafell_stream::guest
