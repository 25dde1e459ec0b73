// Stands in for the Direct3D 11 calls of the capture device: the shared texture and shared
// fence that carry each desktop image to Vulkan, and the immediate context's copy, fence
// wait, fence signal and flush.
//
// There is no Direct3D here, and desktop images come in memory (see dxgi.hpp). The device
// works on the engine's own Vulkan device: a shared texture is an exportable Vulkan image with
// a staging buffer, its NT handle a file descriptor of the image's memory; a shared fence is a
// timeline semaphore of that device, and its NT handle names that semaphore (this system's
// driver exports no semaphores, and capture and conversion run in one process). The context
// queues its waits, copy and signals as Direct3D's context does and submits them to the
// Vulkan queue at the signal (or at Flush, for what no signal follows), so the odd/even fence
// values order the copy and the conversion on the GPU exactly as they would across the two
// APIs, and a submission that fails is the signal's failure, as a lost device's would be.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "stream/vk/functions.hpp"
#include "stream/windows/stand_in/dxgi.hpp"

namespace ombrafell_stream::vk::device {
class Vulkan;
}

namespace ombrafell_stream::windows::stand_in {

inline constexpr std::uint32_t D3D11_USAGE_DEFAULT = 0;
inline constexpr std::uint32_t D3D11_BIND_SHADER_RESOURCE = 0x8;
inline constexpr std::uint32_t D3D11_BIND_RENDER_TARGET = 0x20;
inline constexpr std::uint32_t D3D11_RESOURCE_MISC_SHARED = 0x2;
inline constexpr std::uint32_t D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800;
inline constexpr std::uint32_t D3D11_FENCE_FLAG_SHARED = 0x2;
inline constexpr std::uint32_t DXGI_SHARED_RESOURCE_READ = 0x80000000;
inline constexpr std::uint32_t DXGI_SHARED_RESOURCE_WRITE = 0x1;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;

// D3D11_TEXTURE2D_DESC.
struct Texture2DDesc {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t mip_levels = 0;
    std::uint32_t array_size = 0;
    DxgiFormat format = DXGI_FORMAT_UNKNOWN;
    std::uint32_t sample_count = 0;
    std::uint32_t sample_quality = 0;
    std::uint32_t usage = D3D11_USAGE_DEFAULT;
    std::uint32_t bind_flags = 0;
    std::uint32_t cpu_access_flags = 0;
    std::uint32_t misc_flags = 0;
};

// How a shared texture's image is made on both sides of the share: the memory's handle type,
// and the usage (the importer's image must be made exactly like the exporter's).
inline constexpr VkExternalMemoryHandleTypeFlagBits shared_texture_handle_type =
    VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
inline constexpr VkImageUsageFlags shared_texture_usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

// The NT handle of a shared texture: a file descriptor of the image's memory, and what the
// driver knows of the memory behind it. Closing it closes the descriptor.
struct TextureHandle {
    int fd = -1;
    std::uint32_t memory_type_bits = 0;  // the memory types an import may use
};
void close_handle(TextureHandle& handle);

// vkGetMemoryWin32HandlePropertiesKHR: the memory types that an import of `handle` may use.
VkResult memory_handle_properties(const TextureHandle& handle, std::uint32_t& memory_type_bits);

// A timeline semaphore of the Vulkan device, destroyed with the last reference to it.
class TimelineSemaphore {
public:
    TimelineSemaphore(vk::DeviceRef device, VkSemaphore semaphore) : device_(device), semaphore_(semaphore) {}
    ~TimelineSemaphore();
    TimelineSemaphore(const TimelineSemaphore&) = delete;
    TimelineSemaphore& operator=(const TimelineSemaphore&) = delete;
    VkSemaphore get() const { return semaphore_; }

private:
    vk::DeviceRef device_;
    VkSemaphore semaphore_;
};

// The NT handle of a shared fence. Closing it drops its reference.
struct FenceHandle {
    std::shared_ptr<const TimelineSemaphore> semaphore;
};

// vkImportSemaphoreWin32HandleKHR of a fence's handle into the same device: the fence's own
// semaphore, kept alive by the reference.
VkResult import_fence(const FenceHandle& handle, std::shared_ptr<const TimelineSemaphore>& semaphore);

// ID3D11Texture2D of a texture the device made.
class Texture2D {
public:
    virtual ~Texture2D() = default;
    virtual Texture2DDesc desc() const = 0;
    // IDXGIResource1::CreateSharedHandle.
    virtual HRESULT create_shared_handle(std::uint32_t access, TextureHandle& handle) = 0;
};

// ID3D11Fence.
class Fence {
public:
    virtual ~Fence() = default;
    virtual HRESULT create_shared_handle(std::uint32_t access, FenceHandle& handle) = 0;
};

// ID3D11DeviceContext4, the calls the shared surface makes.
class DeviceContext {
public:
    virtual ~DeviceContext() = default;
    // Later commands run only once the fence has reached `value`.
    virtual HRESULT wait(Fence& fence, std::uint64_t value) = 0;
    // The fence reaches `value` once the commands before have run. A failure (of the work
    // before it, a copy included) is returned, and the fence will not reach `value`.
    virtual HRESULT signal(Fence& fence, std::uint64_t value) = 0;
    // CopyResource; like Direct3D it does nothing when the two differ in size or format. A
    // copy that fails makes the next signal fail.
    virtual void copy_resource(Texture2D& destination, const DesktopTexture& source) = 0;
    virtual void flush() = 0;
};

// ID3D11Device (with ID3D11Device5), the calls the shared surface makes. Its textures and
// fences live on the Vulkan device `gpu`, which must outlive them.
class D3D11Device {
public:
    virtual ~D3D11Device() = default;
    virtual HRESULT create_texture2d(const vk::device::Vulkan& gpu, const Texture2DDesc& desc,
                                     std::shared_ptr<Texture2D>& texture) = 0;
    // QueryInterface for ID3D11Device5: S_OK or E_NOINTERFACE.
    virtual HRESULT query_device5() = 0;
    virtual HRESULT create_fence(const vk::device::Vulkan& gpu, std::uint64_t initial_value, std::uint32_t flags,
                                 std::shared_ptr<Fence>& fence) = 0;
};

// Failures a test scripts into an immediate context, as a lost device would cause them: while
// a flag is set, each copy cannot be recorded, or each submission of the context's work
// fails, with `result`.
struct ContextFaults {
    std::atomic<bool> copies{false};
    std::atomic<bool> submissions{false};
    VkResult result = VK_ERROR_DEVICE_LOST;
};

// D3D11CreateDevice: a device and its immediate context (as ID3D11DeviceContext4), the context
// with the failures `faults` scripts, if any.
HRESULT d3d11_create_device(std::shared_ptr<D3D11Device>& device, std::shared_ptr<DeviceContext>& context,
                            std::shared_ptr<const ContextFaults> faults = nullptr);

}  // namespace ombrafell_stream::windows::stand_in
