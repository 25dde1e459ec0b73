/*
 * Answers the desktop-topology questions from an X display. adapters() reports one adapter whose
 * outputs are the active RandR monitors of the root window, or the root window alone when there
 * are none. virtual_screen() reports the root window's size, placed at 0,0. Both treat a null
 * display as no display: adapters() then gives an empty list, and virtual_screen() an empty
 * screen.
 */
#include "stream/windows/stand_in/desktop_topology.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "stream/windows/stand_in/x11_display.hpp"

namespace ombrafell_stream::windows::stand_in {
namespace {

// Only the size is taken from the root window, and the origin is always 0,0. If XGetGeometry
// fails, the result is the empty screen {0,0,0,0}.
VirtualScreen root_geometry(Display* display) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &width, &height, &border, &depth)) return {};
    return VirtualScreen{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

class X11Topology final : public DesktopTopology {
public:
    explicit X11Topology(std::optional<std::string> name) : display_(std::move(name)) {}

    std::optional<std::vector<AdapterOutputs>> adapters() override {
        return display_.with([&](Display* display) -> std::optional<std::vector<AdapterOutputs>> {
            std::vector<AdapterOutputs> list;
            // With no display the result is an empty list rather than std::nullopt, so callers see
            // a factory that has no adapters.
            if (display == nullptr) return list;
            AdapterOutputs adapter;
            int event_base = 0, error_base = 0, major = 0, minor = 0, count = 0;
            XRRMonitorInfo* monitors = nullptr;
            // Monitors came with RandR 1.5; asking an older server would be a protocol error.
            if (XRRQueryExtension(display, &event_base, &error_base) && XRRQueryVersion(display, &major, &minor) &&
                (major > 1 || (major == 1 && minor >= 5))) {
                // True asks for active monitors only, and count gets the number of entries in the
                // returned array.
                monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
            }
            for (int i = 0; monitors != nullptr && i < count; ++i) {
                const auto& m = monitors[i];
                // RandR gives an origin and a size, while DesktopRect has an exclusive right and
                // bottom. For example, a 1920x1080 monitor at (1920,0) becomes {1920,0,3840,1080}.
                adapter.outputs.push_back(DesktopRect{m.x, m.y, m.x + m.width, m.y + m.height});
            }
            if (monitors != nullptr) XRRFreeMonitors(monitors);
            if (adapter.outputs.empty()) {
                // A display without RandR monitors is one screen: the root window.
                auto root = root_geometry(display);
                // If XGetGeometry failed, this adds an all-zero rectangle, so the adapter still
                // has exactly one output.
                adapter.outputs.push_back(DesktopRect{root.x, root.y, root.x + root.width, root.y + root.height});
            }
            list.push_back(std::move(adapter));
            return list;
        });
    }

    VirtualScreen virtual_screen() override {
        return display_.with(
            [&](Display* display) { return display == nullptr ? VirtualScreen{} : root_geometry(display); });
    }

private:
    X11Display display_;
};

}  // namespace

std::shared_ptr<DesktopTopology> system_desktop_topology() { return x11_desktop_topology(std::nullopt); }

std::shared_ptr<DesktopTopology> x11_desktop_topology(std::optional<std::string> display_name) {
    return std::make_shared<X11Topology>(std::move(display_name));
}

}  // namespace ombrafell_stream::windows::stand_in
