// Stands in for the desktop topology that the injector reads: the DXGI adapters with their
// outputs' desktop rectangles, and the virtual-desktop metrics of GetSystemMetrics. On this
// system both come from the X display named by DISPLAY: one adapter whose outputs are the
// RandR monitors, and the root window as the virtual desktop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrafell_stream::windows::stand_in {

// DXGI_OUTPUT_DESC::DesktopCoordinates: virtual-desktop pixels, right and bottom exclusive.
struct DesktopRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const DesktopRect&) const = default;
};

// SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN, SM_CXVIRTUALSCREEN, SM_CYVIRTUALSCREEN.
struct VirtualScreen {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const VirtualScreen&) const = default;
};

// One adapter of EnumAdapters1 and what GetDesc says of each of its outputs, in
// EnumOutputs order; none where GetDesc failed.
struct AdapterOutputs {
    std::vector<std::optional<DesktopRect>> outputs;
};

class DesktopTopology {
public:
    virtual ~DesktopTopology() = default;
    // CreateDXGIFactory1, then EnumAdapters1 and EnumOutputs until each fails: every adapter
    // in order. None when the factory cannot be created.
    virtual std::optional<std::vector<AdapterOutputs>> adapters() = 0;
    // GetSystemMetrics for the four virtual-screen metrics, read now.
    virtual VirtualScreen virtual_screen() = 0;
};

// The X display in DISPLAY, opened at the first call; with no display: no adapter and an
// empty virtual desktop.
std::shared_ptr<DesktopTopology> system_desktop_topology();
std::shared_ptr<DesktopTopology> x11_desktop_topology(std::optional<std::string> display_name);

}  // namespace ombrafell_stream::windows::stand_in
