// The guest's video window and what wakes its loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/error.hpp"
#include "stream/input.hpp"

struct xcb_connection_t;

namespace ombrafell_stream::windows::stand_in {
class XcbWindow;
struct WindowMessage;
struct DisplayMode;
}  // namespace ombrafell_stream::windows::stand_in

namespace ombrafell_stream::windows::window {

// A flag another thread raises to wake the render loop: an eventfd that the loop can wait
// on together with the window system's connection. Setting it while it is already set
// keeps one wake-up pending.
class WakeEvent {
public:
    static Result<WakeEvent> create();
    ~WakeEvent();
    WakeEvent(WakeEvent&& other) noexcept;
    WakeEvent& operator=(WakeEvent&& other) noexcept;
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Raises the flag; safe from any thread.
    Status set() const;
    // Waits up to `limit` for the flag and lowers it. Whether it was raised.
    bool wait(std::chrono::milliseconds limit) const;
    // Lowers the flag without waiting; whether it was raised.
    bool take() const;
    // Readable while the flag is raised.
    int fd() const { return fd_; }

private:
    explicit WakeEvent(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The window's class name, which desktops use to group its windows.
inline constexpr std::string_view CLASS_NAME = "OmbrafellGlassloom";

// Process-wide state shared by the window procedure and the render loop.
// Raised when the window is gone or the quit shortcut was pressed; never lowered.
inline std::atomic<bool> CLOSED{false};
// Raised when the window's size changed; the render loop lowers it.
inline std::atomic<bool> RESIZED{false};
// Raised by the full-screen shortcut; `pump` lowers it and switches.
inline std::atomic<bool> TOGGLE_FULLSCREEN{false};

struct InputQueue {
    std::mutex lock;
    std::vector<input::WindowInput> records;
};
inline InputQueue INPUT;

// Appends one record to the input queue.
void push(input::WindowInput record);

// Handles one message of the window.
void window_proc(const stand_in::WindowMessage& message);

struct Handles {
    xcb_connection_t* connection = nullptr;
    std::uint32_t window = 0;
};

struct ScreenMode {
    std::uint16_t width = 1920;
    std::uint16_t height = 1080;
    std::uint32_t refresh = 60;
    bool operator==(const ScreenMode&) const = default;
};

// The main screen's current mode, with implausible values replaced by 1920, 1080 and 60 Hz.
ScreenMode main_screen();
// The same, from a mode as read (none when it could not be read).
ScreenMode screen_mode(const std::optional<stand_in::DisplayMode>& mode);

class Window {
public:
    // Opens and shows the window, `width` × `height`, and gives it the keyboard focus.
    static Result<Window> open(std::string_view title, std::uint32_t width, std::uint32_t height);
    ~Window();
    Window(Window&&) noexcept;
    Window& operator=(Window&&) noexcept;

    // Handles every pending message; false once the window is closed.
    bool pump();
    // Takes every queued input record.
    std::vector<input::WindowInput> take_input();
    // Switches between windowed and borderless full screen over the nearest monitor.
    Status toggle_fullscreen();
    bool fullscreen() const { return fullscreen_; }
    // The client area, each side at least 1.
    std::pair<std::uint32_t, std::uint32_t> size();
    // Sleeps until a message arrives, `event` is set (and lowers it), or `limit` passes.
    void wait(const WakeEvent& event, std::chrono::milliseconds limit);
    Handles handle() const;
    void set_title(std::string_view text);
    // Keeps the display and the system awake for as long as the thread runs.
    void keep_awake();

private:
    explicit Window(std::unique_ptr<stand_in::XcbWindow> window);
    std::unique_ptr<stand_in::XcbWindow> window_;
    bool fullscreen_ = false;
    std::int32_t saved_left_ = 0;
    std::int32_t saved_top_ = 0;
    std::int32_t saved_right_ = 0;
    std::int32_t saved_bottom_ = 0;
};

}  // namespace ombrafell_stream::windows::window
