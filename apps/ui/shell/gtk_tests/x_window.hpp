// Reading an X window's properties as a window manager or a person would see them.
#pragma once

#include <X11/Xlib.h>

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

    // The client window whose WM_WINDOW_ROLE is `role` (the shell gives each window its label).
    std::optional<Window> find_by_role(const std::string& role);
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

private:
    std::optional<Window> search(Window under, Atom role, const std::string& want);
    Display* display_;
};

}  // namespace ombrafell_app_test
