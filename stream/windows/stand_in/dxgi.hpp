// Stands in for the DXGI calls of screen capture: an adapter's outputs and Desktop
// Duplication of one output, which hands out each new desktop image.
//
// On this system the adapter is the X display named by DISPLAY and its outputs are the
// display's RandR monitors, in the order RandR lists them (the order the injector's desktop
// topology uses too). A duplication reads the monitor's pixels with XShm and learns that
// something changed from XDamage; a RandR screen change loses it. Desktop images live in
// memory (the shared memory segment the X server writes), not on a GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "stream/windows/stand_in/hresult.hpp"

namespace ombrafell_stream::windows::stand_in {

inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = hresult(0x887A0001);
inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = hresult(0x887A0002);
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = hresult(0x887A0004);
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = hresult(0x887A0005);
inline constexpr HRESULT DXGI_ERROR_NOT_CURRENTLY_AVAILABLE = hresult(0x887A0022);
inline constexpr HRESULT DXGI_ERROR_ACCESS_LOST = hresult(0x887A0026);
inline constexpr HRESULT DXGI_ERROR_WAIT_TIMEOUT = hresult(0x887A0027);

// The platform's text for a DXGI or general result code ("error 0x887A0026" style for codes
// it does not know).
std::string dxgi_message(HRESULT result);

// DXGI_FORMAT values that the capture meets.
using DxgiFormat = std::int32_t;
inline constexpr DxgiFormat DXGI_FORMAT_UNKNOWN = 0;
inline constexpr DxgiFormat DXGI_FORMAT_R16G16B16A16_FLOAT = 10;
inline constexpr DxgiFormat DXGI_FORMAT_R10G10B10A2_UNORM = 24;
inline constexpr DxgiFormat DXGI_FORMAT_B8G8R8A8_UNORM = 87;

// A desktop image as Desktop Duplication hands it out (its ID3D11Texture2D and what
// D3D11_TEXTURE2D_DESC says of it). The pixels stay valid until the frame is released.
// B8G8R8A8 pixels keep the fourth byte as the display stores it.
struct DesktopTexture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    DxgiFormat format = DXGI_FORMAT_UNKNOWN;
    std::size_t row_pitch = 0;  // bytes from one row to the next
    const std::uint8_t* pixels = nullptr;
    // The memory the pixels live in, when it outlives a single frame: holding it keeps that
    // memory mapped (not its content unchanged). Empty when nothing owns it beyond the frame.
    std::shared_ptr<const void> memory;
};

// DXGI_OUTDUPL_FRAME_INFO, the part the capture reads.
struct FrameInfo {
    std::int64_t last_present_time = 0;  // 0: only the pointer or metadata changed
};

// DXGI_OUTDUPL_DESC::ModeDesc, the part the capture reads.
struct ModeDesc {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The Direct3D 11 device a duplication is made for (ID3D11Device as DuplicateOutput takes it).
class D3D11Device;

// IDXGIOutputDuplication.
class OutputDuplication {
public:
    virtual ~OutputDuplication() = default;
    virtual ModeDesc get_desc() = 0;
    // Waits up to `timeout_ms` for a new frame. `resource` may come back empty.
    virtual HRESULT acquire_next_frame(std::uint32_t timeout_ms, FrameInfo& info,
                                       std::shared_ptr<const DesktopTexture>& resource) = 0;
    virtual HRESULT release_frame() = 0;
};

// IDXGIOutput1, with IDXGIOutput5 where the output offers it.
class Output {
public:
    virtual ~Output() = default;
    // QueryInterface for IDXGIOutput5: S_OK or E_NOINTERFACE.
    virtual HRESULT query_output5() = 0;
    // IDXGIOutput5::DuplicateOutput1 (only after query_output5 succeeded).
    virtual HRESULT duplicate_output1(D3D11Device& device, std::uint32_t flags, std::span<const DxgiFormat> formats,
                                      std::unique_ptr<OutputDuplication>& duplication) = 0;
    // IDXGIOutput1::DuplicateOutput.
    virtual HRESULT duplicate_output(D3D11Device& device, std::unique_ptr<OutputDuplication>& duplication) = 0;
};

// IDXGIAdapter, the part the capture calls.
class Adapter {
public:
    virtual ~Adapter() = default;
    // EnumOutputs: DXGI_ERROR_NOT_FOUND past the last output.
    virtual HRESULT enum_outputs(std::uint32_t index, std::shared_ptr<Output>& output) = 0;
};

// The adapter of the X display `display_name` (DISPLAY when none); its outputs are the
// display's monitors, and it has none when the display cannot be opened.
std::shared_ptr<Adapter> x11_adapter(std::optional<std::string> display_name);

// GetErrorInfo: the description of why a call failed with `failed` that the call left for its
// thread, taken (and so cleared); none when it left none. Here EnumOutputs leaves one when the
// adapter's display cannot be opened, naming the display it tried. A caller that takes that
// "not found" for the end of an enumeration leaves it untaken: a later failure with another
// result clears it and gets none, so it never names a stale cause.
std::optional<std::string> take_error_info(HRESULT failed);

// SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2): X reports
// pixels, so there is nothing to change; it succeeds.
bool set_per_monitor_dpi_awareness();

}  // namespace ombrafell_stream::windows::stand_in
