// The Direct3D 11 side of capture: the capture adapter's device, and the shared texture and
// fence through which each desktop image reaches Vulkan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "stream/error.hpp"
#include "stream/windows/stand_in/d3d11.hpp"
#include "stream/windows/stand_in/dxgi.hpp"
#include "stream/windows/stand_in/dxgi_factory.hpp"

namespace ombrafell_stream::vk::device {
class Vulkan;
}

namespace ombrafell_stream::windows::d3d {

// The platform's error for a failed call: its text for the result code, over the description
// the call left of why it failed, when it left one.
Error com_error(stand_in::HRESULT result);

// One hardware graphics adapter as DXGI lists it: its name (the description's text), the
// adapter, and its LUID (HighPart in the upper 32 bits, LowPart in the lower).
struct Adapter {
    std::string name;
    std::shared_ptr<stand_in::Adapter1> adapter;
    std::uint64_t luid = 0;
};

// The Direct3D 11 objects of the capture adapter. Copies share the objects.
struct CaptureDevice {
    std::shared_ptr<stand_in::D3D11Device> device;
    std::shared_ptr<stand_in::DeviceContext> context;
    std::shared_ptr<stand_in::Adapter> adapter;
};

// A texture and a fence shared with Vulkan, and the copy of each desktop image into the
// texture. The fence orders the two APIs: each copy signals an odd value and waits for the
// even value the conversion of the previous image signalled.
class SharedSurface {
public:
    // Creates the texture of `width` x `height` (the capture's mode size) and the fence on the
    // capture device. Here the capture device works on the engine's Vulkan device `gpu`,
    // which must outlive the surface.
    static Result<std::unique_ptr<SharedSurface>> create(const CaptureDevice& device, const vk::device::Vulkan& gpu,
                                                         std::uint32_t width, std::uint32_t height);
    ~SharedSurface();
    SharedSurface(const SharedSurface&) = delete;
    SharedSurface& operator=(const SharedSurface&) = delete;

    // Queues the copy of `texture` (none: the image already there stays) after the previous
    // conversion, then the fence signal; the value signalled, which the conversion of this
    // image waits for. A texture of another size than the surface is refused ("the screen
    // size changed") and nothing is queued.
    Result<std::uint64_t> copy_in(const stand_in::DesktopTexture* texture);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // The value the next copy signals: 1 at first, then 2k + 1 after k copies.
    std::uint64_t next_value() const { return next_value_; }
    const stand_in::TextureHandle& texture_handle() const { return texture_handle_; }
    const stand_in::FenceHandle& fence_handle() const { return fence_handle_; }

private:
    SharedSurface() = default;

    CaptureDevice device_;
    std::shared_ptr<stand_in::DeviceContext> context4_;
    std::shared_ptr<stand_in::Texture2D> texture_;
    std::shared_ptr<stand_in::Fence> fence_;
    stand_in::TextureHandle texture_handle_;
    stand_in::FenceHandle fence_handle_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint64_t next_value_ = 1;
};

}  // namespace ombrafell_stream::windows::d3d
