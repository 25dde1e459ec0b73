/*
 * Holds one Xlib connection for its whole life. `display_` is null when the open fails, which `ok`
 * reports, and every other method assumes a live connection. Drawing goes to the root window with
 * its default graphics context and ends with XSync, so the server has applied it before the call
 * returns. Reading goes through XGetImage and keeps the low 24 bits of each pixel.
 */
#include "stream/tests/support/x_painter.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ombrafell_test {

XPainter::XPainter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XPainter::~XPainter() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

void XPainter::put(const std::vector<std::uint32_t>& pixels, int x, int y, int width, int height) {
    const int screen = DefaultScreen(display_);
    // The image wraps the caller's buffer without copying: 32-bit pixels padded to 32 bits, with
    // `width * 4` bytes per row.
    XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap, 0,
                                 reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels.data())),
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    XPutImage(display_, RootWindow(display_, screen), DefaultGC(display_, screen), image, 0, 0, x, y,
              static_cast<unsigned>(width), static_cast<unsigned>(height));
    // Clearing the pointer stops XDestroyImage from freeing the vector's storage.
    image->data = nullptr;  // the caller's
    XDestroyImage(image);
    XSync(display_, False);
}

void XPainter::fill(int x, int y, int width, int height, std::uint32_t rgb) {
    const int screen = DefaultScreen(display_);
    XSetForeground(display_, DefaultGC(display_, screen), rgb);
    XFillRectangle(display_, RootWindow(display_, screen), DefaultGC(display_, screen), x, y,
                   static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display_, False);
}

std::vector<std::uint32_t> XPainter::grab(int& width, int& height) {
    const int screen = DefaultScreen(display_);
    width = DisplayWidth(display_, screen);
    height = DisplayHeight(display_, screen);
    return grab_window(RootWindow(display_, screen), width, height);
}

unsigned long XPainter::top_window() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    // XQueryTree lists children from the bottom to the top of the stacking order, so the loop ends
    // holding the topmost viewable InputOutput window. InputOnly windows draw nothing and are
    // skipped; 0 is returned when the query fails or nothing matches.
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return 0;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display_, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
            attributes.c_class == InputOutput) {
            found = children[i];
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

std::vector<std::uint32_t> XPainter::grab_window(unsigned long window, int& width, int& height) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return {};
    width = attributes.width;
    height = attributes.height;
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    // Sized as size_t so that width * height cannot overflow int.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // XGetPixel reads one pixel at a time in the image's own layout, and the mask drops
            // anything above the 24 colour bits.
            pixels[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
        }
    }
    XDestroyImage(image);
    return pixels;
}

}  // namespace ombrafell_test
