// Stands in for the Win32 window, its messages and the monitor queries on an X display
// through xcb. It reports what the window system says in the window procedure's terms and
// leaves every decision to the window module.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/error.hpp"

struct xcb_connection_t;

namespace ombrafell_stream::windows::stand_in {

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const Rect&) const = default;
};

struct DisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;  // Hz; 0 when the display does not say
};

// One message of the window, as the window procedure sees it.
struct WindowMessage {
    enum class Kind { destroyed, sized, focus_lost, key_down, key_up, pointer_moved, button, wheel };
    Kind kind = Kind::destroyed;
    // Keys: the set-1 scan code, the virtual key (what the key means in the keyboard layout:
    // 'A' to 'Z' for the letters, else the key's symbol without modifiers), and the modifiers
    // held when the key went down.
    std::uint16_t scan = 0;
    std::uint32_t virtual_key = 0;
    bool extended = false;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    // Pointer: client coordinates.
    std::int32_t x = 0;
    std::int32_t y = 0;
    // Buttons: 0 left, 1 right, 2 middle, 3 back, 4 forward.
    std::uint8_t button = 0;
    bool pressed = false;
    // Wheel: 120 per notch.
    bool horizontal = false;
    std::int16_t delta = 0;
};

// The set-1 scan code and extended flag of an X key code (key code minus 8 is the evdev code).
std::pair<std::uint16_t, bool> scan_of_keycode(std::uint8_t keycode);

// The virtual key of a key symbol: letters as their capitals, as the platform names them;
// any other symbol as it is.
std::uint32_t virtual_key_of(std::uint32_t keysym);

class XcbWindow {
public:
    // Opens a window of `width` × `height` on the display in DISPLAY, shows it and gives it
    // the keyboard focus.
    static Result<std::unique_ptr<XcbWindow>> open(std::string_view class_name, std::string_view title,
                                                   std::uint32_t width, std::uint32_t height);
    ~XcbWindow();
    XcbWindow(const XcbWindow&) = delete;
    XcbWindow& operator=(const XcbWindow&) = delete;

    // Every message that has arrived, without waiting.
    std::vector<WindowMessage> take_messages();
    // Whether messages have arrived that `take_messages` would return.
    bool has_messages();
    // Readable when the server has sent something.
    int fd() const;

    // The window's rectangle on the screen; none when the server does not answer.
    std::optional<Rect> window_rect();
    // The client area's size as the server last reported it (through the messages taken so
    // far; the size asked for before the first report), with no round trip to the server: the
    // render loop asks every pass, while the server may be busy taking a whole picture. None
    // once the connection is lost.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> client_size();
    // The rectangle of the monitor the window overlaps most (the whole screen without RandR).
    Rect nearest_monitor();
    // Moves and sizes the window; `bordered` asks a window manager for decorations.
    Status place(const Rect& rect, bool bordered);
    void set_title(std::string_view title);

    xcb_connection_t* connection() const { return connection_; }
    std::uint32_t window() const { return window_; }

private:
    XcbWindow() = default;
    void translate(void* event, std::vector<WindowMessage>& out);
    // The symbol of a key without modifiers in the keyboard's layout as it is now.
    std::uint32_t keysym(std::uint8_t keycode);

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t window_ = 0;
    std::uint32_t screen_width_ = 0;
    std::uint32_t screen_height_ = 0;
    std::uint32_t delete_atom_ = 0;
    std::uint32_t hints_atom_ = 0;
    std::uint32_t net_name_atom_ = 0;
    std::uint32_t utf8_atom_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool destroyed_ = false;
    std::deque<void*> held_;  // events read while waiting for the window to show
};

// The current mode of the main screen of the display in DISPLAY; none when it cannot be read.
std::optional<DisplayMode> primary_display_mode();

}  // namespace ombrafell_stream::windows::stand_in
