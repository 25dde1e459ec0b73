#include "stream/windows/stand_in/x11_display.hpp"

#include <X11/Xlib.h>

#include "stream/log.hpp"

namespace ombrafell_stream::windows::stand_in {

X11Display::~X11Display() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

void X11Display::open() {
    tried_ = true;
    const char* name = name_ ? name_->c_str() : nullptr;
    display_ = XOpenDisplay(name);
    if (display_ == nullptr) {
        logging::debug("ombrafell_stream::windows::stand_in", "no X display for injected input",
                       {logging::field("display", name_ ? *name_ : std::string(XDisplayName(nullptr)))});
    }
}

}  // namespace ombrafell_stream::windows::stand_in
