/*
 * Decides, from the last pointer position and the time it moved, whether the End stream button is
 * hidden, shown or hovered, and draws the button in either look. pointer_moved records position
 * and time, update derives the state against the video rectangle and reports only changes, and
 * image paints a canvas whose width was fixed at construction from the label's measured width, or
 * a set width when there is no font.
 */
#include "stream/end_button/end_button.hpp"

#include <utility>

namespace ombrafell_stream::end_button {
namespace {

constexpr std::string_view label = "End stream";
constexpr float label_size = 17;
constexpr std::uint32_t label_left = 40;
constexpr std::uint32_t room_beside_label = 58;  // the cross and the padding around the label

struct Look {
    paint::Colour border, fill, cross, label;
};
// Colours are given in the order border, fill, cross, label.
constexpr Look shown_look{0x967E8FFF, 0xEB22180F, 0xFF7E8FFF, 0xFFF9F6F3};
constexpr Look hovered_look{0xFF7E8FFF, 0xFF7E8FFF, 0xFF18110B, 0xFF18110B};

}  // namespace

EndButton::EndButton() : EndButton(paint::ui_font(), [] { return Clock::now(); }) {}

// last_move_ calls now_ during construction, which works only because now_ is declared, and so
// initialised, before last_move_; the width is measured once and truncated to whole pixels.
EndButton::EndButton(const paint::Font* font, Now now)
    : now_(std::move(now)),
      font_(font),
      width_(font ? static_cast<std::uint32_t>(paint::text_width(*font, label, label_size) + room_beside_label)
                  : width_without_font),
      last_move_(now_()) {}

void EndButton::pointer_moved(std::int32_t x, std::int32_t y) {
    pointer_ = std::pair{x, y};
    last_move_ = now_();
}

bool EndButton::hovered(const geometry::Rect& video) const {
    if (!pointer_) return false;
    const auto [x, y] = *pointer_;
    // The bounds are computed in 64 bits so a large video position plus width cannot overflow;
    // with video x 0, width 1920 the button spans x from 1904 - width up to 1904, and y from
    // video.y + 16 to video.y + 60.
    const std::int64_t right = std::int64_t{video.x} + video.width - margin;
    const std::int64_t top = std::int64_t{video.y} + margin;
    return right - width_ <= x && x < right && top <= y && y < top + height;
}

std::optional<State> EndButton::update(const geometry::Rect& video) {
    State next = State::hidden;
    if (hovered(video)) {
        next = State::hovered;
    } else if (pointer_) {
        const auto [x, y] = *pointer_;
        // The corner reaches 260 left of the video's right edge and, in client y, from 0 down to
        // 140 below the video's top.
        const bool in_corner = x >= std::int64_t{video.x} + video.width - corner_width && y >= 0 &&
                               y < std::int64_t{video.y} + corner_height;
        // The shown state lasts 500 ms after the last move, so the button hides only when update
        // is called again after that.
        if (in_corner && now_() - last_move_ < linger) next = State::shown;
    }
    // Returning nothing while the state is unchanged lets callers redraw only on a change.
    if (next == state_) return std::nullopt;
    state_ = next;
    return next;
}

paint::Canvas EndButton::image(bool hovered) const {
    const Look& look = hovered ? hovered_look : shown_look;
    paint::Canvas canvas(width_, height);
    const float w = static_cast<float>(width_), h = static_cast<float>(height);
    canvas.rounded_rect(0, 0, w, h, 12, look.border);
    canvas.rounded_rect(1.5f, 1.5f, w - 3, h - 3, 10.5f, look.fill);
    // Centres the 12-pixel cross vertically: (44 - 12) / 2 = 16, so the cross runs from 16 to 28.
    const float g = static_cast<float>((height - 12) / 2);
    canvas.line(18, g, 30, g + 12, 2.2f, look.cross);
    canvas.line(30, g, 18, g + 12, 2.2f, look.cross);
    if (font_) {
        canvas.text(*font_, label, label_left, h / 2, label_size, look.label);
    } else {
        // The bitmap text gets a top of (44 - 16) / 2 = 14, while the font path uses the vertical
        // middle h / 2.
        canvas.pixel_text(label, label_left, (height - 16) / 2, look.label);
    }
    return canvas;
}

}  // namespace ombrafell_stream::end_button
