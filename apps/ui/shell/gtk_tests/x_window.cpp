#include "apps/ui/shell/gtk_tests/x_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <stdexcept>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace ombrafell_app_test {

XDisplay::XDisplay(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open display " + name);
}

XDisplay::~XDisplay() { XCloseDisplay(display_); }

std::optional<Window> XDisplay::find_by_role(const std::string& role) {
    return search(DefaultRootWindow(display_), XInternAtom(display_, "WM_WINDOW_ROLE", False), role);
}

std::optional<Window> XDisplay::search(Window under, Atom role, const std::string& want) {
    if (under != DefaultRootWindow(display_) && text_property(under, "WM_WINDOW_ROLE") == want) return under;
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, under, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) found = search(children[i], role, want);
    if (children) XFree(children);
    return found;
}

std::string XDisplay::text_property(Window window, const char* name) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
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
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
}

bool XDisplay::save_png(Window window, const std::string& path) {
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, window, &attributes);
    XImage* image = XGetImage(display_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(attributes.width) * attributes.height * 3);
    bool varied = false;
    const unsigned long first = XGetPixel(image, 0, 0);
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            varied = varied || pixel != first;
            auto* out = &rgb[(static_cast<std::size_t>(y) * attributes.width + x) * 3];
            out[0] = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
            out[1] = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
            out[2] = static_cast<unsigned char>(pixel & image->blue_mask);
        }
    }
    XDestroyImage(image);
    stbi_write_png(path.c_str(), attributes.width, attributes.height, 3, rgb.data(), attributes.width * 3);
    return varied;
}

}  // namespace ombrafell_app_test
