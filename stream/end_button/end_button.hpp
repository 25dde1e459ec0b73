// The "End stream" button over the video's top-right corner: it shows while the pointer moves
// near that corner, lights up while the pointer is over it, and its image for the presenter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "stream/geometry.hpp"
#include "stream/paint/canvas.hpp"
#include "stream/paint/font.hpp"

namespace ombrafell_stream::end_button {

enum class State { hidden, shown, hovered };

class EndButton {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::uint32_t height = 44;
    static constexpr std::uint32_t width_without_font = 218;
    static constexpr std::int64_t margin = 16;         // from the video's right and top edges
    static constexpr std::int64_t corner_width = 260;  // of the area where movement shows it
    static constexpr std::int64_t corner_height = 140;
    static constexpr auto linger = std::chrono::milliseconds(500);

    // With the process's UI font and the steady clock.
    EndButton();
    // With the given font (none: the bitmap font) and clock.
    EndButton(const paint::Font* font, Now now);

    // The pointer's position in client coordinates.
    void pointer_moved(std::int32_t x, std::int32_t y);

    // Whether the pointer is on the button over the video rectangle (client coordinates);
    // false before the pointer first moved.
    bool hovered(const geometry::Rect& video) const;

    // The state the pointer calls for now; returned only when it differs from the last one.
    std::optional<State> update(const geometry::Rect& video);

    State state() const { return state_; }
    std::uint32_t width() const { return width_; }

    // The button's picture, width x 44, lit up when hovered.
    paint::Canvas image(bool hovered) const;

private:
    Now now_;
    const paint::Font* font_;
    std::uint32_t width_;
    Clock::time_point last_move_;
    std::optional<std::pair<std::int32_t, std::int32_t>> pointer_;
    State state_ = State::hidden;
};

}  // namespace ombrafell_stream::end_button
