// Reading an X window's properties as a window manager or a person would see them.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrafell_app_test {

class XDisplay {
public:
    explicit XDisplay(const std::string& name);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    Display* get() const { return display_; }

    // The client window whose WM_WINDOW_ROLE is `role` (the shell gives each window its label);
    // with `pid`, only one of that process (_NET_WM_PID), where several apps share the display.
    std::optional<Window> find_by_role(const std::string& role, std::optional<pid_t> pid = std::nullopt);
    // Asks the window to close, as a window manager's close button does.
    void close(Window window);
    // Asks the window manager to bring the window to the front, restoring it when minimised,
    // as a task bar does.
    void activate(Window window);
    // Asks for the window's top left corner to be at (x, y) on the screen.
    void move(Window window, int x, int y);
    // Makes the screen's first output the primary monitor, as a desktop's display settings do,
    // or leaves the screen without one.
    void set_primary(bool primary);
    std::string text_property(Window window, const char* name);
    std::vector<std::string> atom_list(Window window, const char* name);
    std::optional<long> cardinal(Window window, const char* name, const char* type);
    // Position on the screen and size.
    struct Geometry {
        int x, y, width, height;
    };
    Geometry geometry(Window window);
    // The window's pixels written as a PNG file; whether the picture has more than one colour.
    bool save_png(Window window, const std::string& path);

    // Pixels as RGB bytes, row by row.
    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<unsigned char> rgb;
        // Whether the rectangle holds more than one colour.
        bool varied(int x, int y, int w, int h) const;
        bool write_png(const std::string& path) const;
    };
    Picture grab(Window window);
    // The screen as a person sees it: the root window with each mapped top-level window of
    // another depth (the popups' transparent ones, which the root's image leaves out) drawn
    // over it in stacking order.
    Picture screen();

    // Keyboard input as a person gives it, through the XTest extension: `window` takes the
    // keyboard focus and the pointer rests over it; `press` presses and releases one key.
    void focus(Window window);
    void press(unsigned long keysym);
    // Types the text key by key (letters, digits, space and the dot), holding Shift for capitals.
    void type(const std::string& text);

private:
    // Sends a client message of `type` about the window `about` to the window `to`.
    void message(Window to, Window about, const char* type, long first, long mask);
    std::optional<Window> search(Window under, const std::string& want, std::optional<pid_t> pid);
    Display* display_;
};

// The openbox window manager on a display, started and stopped by the test; none when it is
// not installed.
class WindowManager {
public:
    static std::unique_ptr<WindowManager> start(const std::string& display);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

private:
    explicit WindowManager(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

}  // namespace ombrafell_app_test
