/*
 * XDisplay holds one Xlib connection. It finds windows by WM_WINDOW_ROLE, and optionally
 * _NET_WM_PID, through a depth-first walk of the window tree, and it reads window properties and
 * geometry. It acts as a user would through client messages to the window manager, pixel grabs,
 * and XTest key and pointer events. The actions flush or sync, so their requests have reached the
 * server before they return. WindowManager starts openbox on a display and stops it when
 * destroyed.
 */
#include "apps/ui/shell/gtk_tests/x_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace ombrafell_app_test {

namespace {

// A window may go while the test looks at it; a request about a window that is gone then
// fails on its own instead of ending the test process.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

XDisplay::XDisplay(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open display " + name);
    // XSetErrorHandler is process-wide in Xlib, so every connection in the test process then
    // ignores protocol errors. Failures show up only through return values, as checked for
    // XQueryTree and XGetWindowProperty below.
    XSetErrorHandler(ignore_errors);
}

XDisplay::~XDisplay() { XCloseDisplay(display_); }

std::optional<Window> XDisplay::find_by_role(const std::string& role, std::optional<pid_t> pid) {
    return search(DefaultRootWindow(display_), role, pid);
}

std::optional<Window> XDisplay::search(Window under, const std::string& want, std::optional<pid_t> pid) {
    // The root itself never matches. With a pid, a window lacking _NET_WM_PID gives an empty
    // optional, which never equals *pid, so the window is passed over.
    if (under != DefaultRootWindow(display_) && text_property(under, "WM_WINDOW_ROLE") == want &&
        (!pid || cardinal(under, "_NET_WM_PID", "CARDINAL") == *pid)) {
        return under;
    }
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, under, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    // Children come back bottom to top, and the walk stops at the first match found depth-first.
    for (unsigned i = 0; i < count && !found; ++i) found = search(children[i], want, pid);
    if (children) XFree(children);
    return found;
}

void XDisplay::message(Window to, Window about, const char* type, long first, long mask) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    // The message is about `about` (xclient.window) but is delivered to `to`. data.l[0] carries
    // the caller's value and l[1] the timestamp.
    event.xclient.window = about;
    event.xclient.message_type = XInternAtom(display_, type, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = first;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, to, False, mask, &event);
    XFlush(display_);
}

void XDisplay::close(Window window) {
    // With no event mask, XSendEvent delivers to the client that created the window, so
    // WM_DELETE_WINDOW reaches the app itself.
    message(window, window, "WM_PROTOCOLS", static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False)),
            NoEventMask);
}

void XDisplay::set_primary(bool primary) {
    const Window root = DefaultRootWindow(display_);
    XRRScreenResources* resources = XRRGetScreenResources(display_, root);
    if (resources == nullptr || resources->noutput == 0) throw std::runtime_error("the screen has no output");
    // The first output becomes primary; None clears the primary output.
    XRRSetOutputPrimary(display_, root, primary ? resources->outputs[0] : None);
    XRRFreeScreenResources(resources);
    XSync(display_, False);
}

void XDisplay::activate(Window window) {
    // Source 2: from a pager or task bar, the user's own request.
    message(DefaultRootWindow(display_), window, "_NET_ACTIVE_WINDOW", 2,
            SubstructureRedirectMask | SubstructureNotifyMask);
}

void XDisplay::move(Window window, int x, int y) {
    XMoveWindow(display_, window, x, y);
    XFlush(display_);
}

std::string XDisplay::text_property(Window window, const char* name) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    // Up to 1024 32-bit units of any type are read. Only 8-bit data becomes text, so a missing
    // property or another format gives an empty string.
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

std::vector<std::string> XDisplay::atom_list(Window window, const char* name) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<std::string> out;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
        // Xlib returns 32-bit items as C longs, so the buffer is read as an array of Atom.
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* text = XGetAtomName(display_, atoms[i]);
            out.emplace_back(text);
            XFree(text);
        }
        XFree(data);
    }
    return out;
}

std::optional<long> XDisplay::cardinal(Window window, const char* name, const char* type_name) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<long> out;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 16, False,
                           XInternAtom(display_, type_name, False), &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        // Only the first item is taken, and only when the property has the requested type and
        // 32-bit format; otherwise the optional stays empty.
        if (count > 0 && format == 32) out = reinterpret_cast<long*>(data)[0];
        XFree(data);
    }
    return out;
}

XDisplay::Geometry XDisplay::geometry(Window window) {
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, window, &attributes);
    int x = 0, y = 0;
    Window child;
    // The position is the window's origin translated to root coordinates, so it is on-screen and
    // not parent-relative. The size is the window's own, from its attributes.
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
}

XDisplay::Picture XDisplay::grab(Window window) {
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, window, &attributes);
    Picture out;
    XImage* image = XGetImage(display_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    out.width = attributes.width;
    out.height = attributes.height;
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            auto* px = &out.rgb[(static_cast<std::size_t>(y) * out.width + x) * 3];
            // The shifts assume 8 bits per channel, with red in bits 16 to 23, green in 8 to 15
            // and blue in 0 to 7.
            px[0] = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
            px[1] = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
            px[2] = static_cast<unsigned char>(pixel & image->blue_mask);
        }
    }
    XDestroyImage(image);
    return out;
}

bool XDisplay::Picture::varied(int x, int y, int w, int h) const {
    const auto at = [this](int px, int py) { return &rgb[(static_cast<std::size_t>(py) * width + px) * 3]; };
    if (width <= 0 || height <= 0) return false;
    // The rectangle is clipped to the picture, and every pixel in it is compared with its top-left
    // pixel. For example, a window painted in one flat colour gives false.
    const unsigned char* first = at(std::max(x, 0), std::max(y, 0));
    for (int py = std::max(y, 0); py < std::min(y + h, height); ++py) {
        for (int px = std::max(x, 0); px < std::min(x + w, width); ++px) {
            if (!std::equal(first, first + 3, at(px, py))) return true;
        }
    }
    return false;
}

bool XDisplay::Picture::write_png(const std::string& path) const {
    return stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
}

bool XDisplay::save_png(Window window, const std::string& path) {
    const Picture picture = grab(window);
    // A grab that failed has width 0, and nothing is written.
    if (picture.width == 0) return false;
    picture.write_png(path);
    // The result tells whether the picture shows more than one colour, so a blank window is still
    // written but reported as false.
    return picture.varied(0, 0, picture.width, picture.height);
}

XDisplay::Picture XDisplay::screen() {
    const Window root_window = DefaultRootWindow(display_);
    Picture out = grab(root_window);
    XWindowAttributes root_attributes;
    XGetWindowAttributes(display_, root_window, &root_attributes);
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root_window, &root, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count; ++i) {  // bottom to top
        XWindowAttributes a;
        // Unmapped windows are skipped. The rest are painted over the root image bottom to top, so
        // a higher window covers a lower one.
        if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
        if (a.depth == root_attributes.depth) continue;  // already in the root's image
        const Picture over = grab(children[i]);
        for (int y = 0; y < over.height; ++y) {
            for (int x = 0; x < over.width; ++x) {
                const int sx = a.x + x, sy = a.y + y;
                // Pixels falling off the screen are dropped; a window at x = -10 shows from its
                // 11th column.
                if (sx < 0 || sy < 0 || sx >= out.width || sy >= out.height) continue;
                std::copy_n(&over.rgb[(static_cast<std::size_t>(y) * over.width + x) * 3], 3,
                            &out.rgb[(static_cast<std::size_t>(sy) * out.width + sx) * 3]);
            }
        }
    }
    if (children) XFree(children);
    return out;
}

void XDisplay::focus(Window window) {
    const auto at = geometry(window);
    // The pointer first moves to the window's centre on the current screen (-1): a window at (100,
    // 50) sized 800 × 600 puts it at (500, 350).
    XTestFakeMotionEvent(display_, -1, at.x + at.width / 2, at.y + at.height / 2, CurrentTime);
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
}

void XDisplay::press(unsigned long keysym) {
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    // Keycode 0 means the keyboard map has no key for this keysym.
    if (code == 0) throw std::runtime_error("no key for keysym " + std::to_string(keysym));
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
}

void XDisplay::type(const std::string& text) {
    const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
    for (const char c : text) {
        const bool capital = c >= 'A' && c <= 'Z';
        KeySym keysym = NoSymbol;
        if (c == ' ') keysym = XK_space;
        else if (c == '.') keysym = XK_period;
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) keysym = static_cast<KeySym>(c);
        else if (capital) keysym = static_cast<KeySym>(c - 'A' + 'a');
        // Any other character throws, and the characters before it have already been typed.
        if (keysym == NoSymbol) throw std::runtime_error(std::string("no key to type ") + c);
        if (capital) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
        press(keysym);
        if (capital) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
    }
    XSync(display_, False);
}

std::unique_ptr<WindowManager> WindowManager::start(const std::string& display) {
    static const char* const program = "/usr/bin/openbox";
    // Without an executable openbox the result is null rather than an exception, and the caller
    // decides what to do.
    if (::access(program, X_OK) != 0) return nullptr;
    std::string env_display = "DISPLAY=" + display;
    char* envp[] = {env_display.data(), nullptr};
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0) {
        throw std::runtime_error("openbox did not start");
    }
    return std::unique_ptr<WindowManager>(new WindowManager(pid));
}

// Stops openbox with SIGTERM and waits to reap it, so the process does not outlive the object.
WindowManager::~WindowManager() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace ombrafell_app_test
