#include "stream/windows/stand_in/d3d11.hpp"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vulkan.h>
}

#include "stream/log.hpp"
#include "stream/vk/device.hpp"

namespace ombrafell_stream::windows::stand_in {
namespace {

using vk::device::Commands;
using vk::device::Vulkan;

constexpr const char* log_target = "ombrafell_stream::windows::stand_in";

HRESULT from_vk(VkResult result) {
    switch (result) {
        case VK_SUCCESS: return S_OK;
        case VK_ERROR_OUT_OF_HOST_MEMORY:
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return E_OUTOFMEMORY;
        case VK_ERROR_DEVICE_LOST: return DXGI_ERROR_DEVICE_REMOVED;
        case VK_ERROR_FORMAT_NOT_SUPPORTED:
        case VK_ERROR_FEATURE_NOT_PRESENT:
        case VK_ERROR_EXTENSION_NOT_PRESENT: return DXGI_ERROR_UNSUPPORTED;
        default: return E_FAIL;
    }
}

// How the device imports host memory (VK_EXT_external_memory_host, which FFmpeg enables where
// the driver has it): the alignment that imported memory needs, 0 when the device cannot.
struct HostImport {
    std::size_t alignment = 0;
    PFN_vkGetMemoryHostPointerPropertiesEXT properties = nullptr;
};

HostImport host_import(const Vulkan& gpu) {
    const auto* device = reinterpret_cast<const AVHWDeviceContext*>(gpu.hw_device()->data);
    const auto* context = static_cast<const AVVulkanDeviceContext*>(device->hwctx);
    bool enabled = false;
    for (int i = 0; i < context->nb_enabled_dev_extensions; ++i) {
        enabled = enabled || std::string_view(context->enabled_dev_extensions[i]) ==
                                 VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME;
    }
    const auto& ifn = gpu.instance_functions();
    if (!enabled || ifn.vkGetDeviceProcAddr == nullptr || ifn.vkGetPhysicalDeviceProperties2 == nullptr) return {};
    HostImport host;
    host.properties = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
        ifn.vkGetDeviceProcAddr(gpu.device(), "vkGetMemoryHostPointerPropertiesEXT"));
    if (host.properties == nullptr) return {};
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT limits{};
    limits.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties.pNext = &limits;
    ifn.vkGetPhysicalDeviceProperties2(gpu.physical_device(), &properties);
    host.alignment = static_cast<std::size_t>(limits.minImportedHostPointerAlignment);
    return host;
}

// A shared texture: an exportable image in memory of its own, and a host-visible staging
// buffer through which desktop images in memory reach it.
class GpuTexture final : public Texture2D {
public:
    GpuTexture(const Vulkan& gpu, const Texture2DDesc& desc)
        : gpu_(gpu), fn_(gpu.functions()), desc_(desc), host_import_(host_import(gpu)) {}

    ~GpuTexture() override {
        commands_.reset();  // waits for the last copy
        release_host_source();
        const VkDevice d = gpu_.device();
        if (mapped_ != nullptr) fn_.vkUnmapMemory(d, staging_memory_);
        if (staging_ != VK_NULL_HANDLE) fn_.vkDestroyBuffer(d, staging_, nullptr);
        if (staging_memory_ != VK_NULL_HANDLE) fn_.vkFreeMemory(d, staging_memory_, nullptr);
        if (image_ != VK_NULL_HANDLE) fn_.vkDestroyImage(d, image_, nullptr);
        if (memory_ != VK_NULL_HANDLE) fn_.vkFreeMemory(d, memory_, nullptr);
    }

    HRESULT create() {
        const VkDevice d = gpu_.device();
        VkExternalMemoryImageCreateInfo external{};
        external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
        external.handleTypes = shared_texture_handle_type;
        VkImageCreateInfo image{};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image.pNext = &external;
        image.imageType = VK_IMAGE_TYPE_2D;
        image.format = VK_FORMAT_B8G8R8A8_UNORM;
        image.extent = {desc_.width, desc_.height, 1};
        image.mipLevels = 1;
        image.arrayLayers = 1;
        image.samples = VK_SAMPLE_COUNT_1_BIT;
        image.tiling = VK_IMAGE_TILING_OPTIMAL;
        image.usage = shared_texture_usage;
        image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (auto r = fn_.vkCreateImage(d, &image, nullptr, &image_); r != VK_SUCCESS) return from_vk(r);

        VkMemoryRequirements needs{};
        fn_.vkGetImageMemoryRequirements(d, image_, &needs);
        auto type = gpu_.memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        if (!type) type = gpu_.memory_type(needs.memoryTypeBits, 0);
        if (!type) return E_OUTOFMEMORY;
        memory_type_ = *type;
        VkExportMemoryAllocateInfo exported{};
        exported.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
        exported.handleTypes = shared_texture_handle_type;
        VkMemoryDedicatedAllocateInfo dedicated{};
        dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
        dedicated.pNext = &exported;
        dedicated.image = image_;
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.pNext = &dedicated;
        allocate.allocationSize = needs.size;
        allocate.memoryTypeIndex = memory_type_;
        if (auto r = fn_.vkAllocateMemory(d, &allocate, nullptr, &memory_); r != VK_SUCCESS) return from_vk(r);
        if (auto r = fn_.vkBindImageMemory(d, image_, memory_, 0); r != VK_SUCCESS) return from_vk(r);

        VkBufferCreateInfo buffer{};
        buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        buffer.size = VkDeviceSize{desc_.width} * desc_.height * 4;
        buffer.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        buffer.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (auto r = fn_.vkCreateBuffer(d, &buffer, nullptr, &staging_); r != VK_SUCCESS) return from_vk(r);
        fn_.vkGetBufferMemoryRequirements(d, staging_, &needs);
        auto host = gpu_.memory_type(needs.memoryTypeBits,
                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        if (!host) return E_OUTOFMEMORY;
        VkMemoryAllocateInfo staging{};
        staging.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        staging.allocationSize = needs.size;
        staging.memoryTypeIndex = *host;
        if (auto r = fn_.vkAllocateMemory(d, &staging, nullptr, &staging_memory_); r != VK_SUCCESS) return from_vk(r);
        if (auto r = fn_.vkBindBufferMemory(d, staging_, staging_memory_, 0); r != VK_SUCCESS) return from_vk(r);
        void* mapped = nullptr;
        if (auto r = fn_.vkMapMemory(d, staging_memory_, 0, VK_WHOLE_SIZE, 0, &mapped); r != VK_SUCCESS) {
            return from_vk(r);
        }
        mapped_ = static_cast<std::uint8_t*>(mapped);
        auto commands = Commands::create(gpu_);
        if (!commands) return E_FAIL;
        commands_.emplace(commands.take());
        return S_OK;
    }

    Texture2DDesc desc() const override { return desc_; }

    HRESULT create_shared_handle(std::uint32_t access, TextureHandle& handle) override {
        if ((access & ~(DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE)) != 0) return E_INVALIDARG;
        if (fn_.vkGetMemoryFdKHR == nullptr) return DXGI_ERROR_UNSUPPORTED;
        VkMemoryGetFdInfoKHR get{};
        get.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
        get.memory = memory_;
        get.handleType = shared_texture_handle_type;
        int fd = -1;
        if (auto r = fn_.vkGetMemoryFdKHR(gpu_.device(), &get, &fd); r != VK_SUCCESS) return from_vk(r);
        handle.fd = fd;
        handle.memory_type_bits = 1u << memory_type_;
        return S_OK;
    }

    // Records the copy of `source` into the image. With `in_place` allowed and the desktop
    // image's memory importable, the copy reads that memory itself, and the caller must wait
    // for it (`finish_in_place`) before the memory may change; the result says so. Otherwise
    // the pixels go through the staging buffer at once, after the previous copy has finished
    // reading it.
    Result<bool> record_copy(const DesktopTexture& source, bool in_place) {
        OMB_TRY(commands_->begin());
        VkBuffer from = staging_;
        VkBufferImageCopy region{};
        if (in_place && import_host_source(source)) {
            from = host_.buffer;
            region.bufferRowLength = static_cast<std::uint32_t>(source.row_pitch / 4);
        } else {
            const std::size_t row = std::size_t{desc_.width} * 4;
            for (std::uint32_t y = 0; y < desc_.height; ++y) {
                std::memcpy(mapped_ + row * y, source.pixels + source.row_pitch * y, row);
            }
        }
        const VkCommandBuffer cb = commands_->buffer();
        // The conversion gave the image back to the other API; the first copy finds it new.
        const auto acquire = vk::device::image_barrier(
            image_, written_ ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            0, VK_ACCESS_TRANSFER_WRITE_BIT, written_ ? VK_QUEUE_FAMILY_EXTERNAL : VK_QUEUE_FAMILY_IGNORED,
            written_ ? gpu_.queue_family() : VK_QUEUE_FAMILY_IGNORED);
        fn_.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                                 0, nullptr, 1, &acquire);
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {desc_.width, desc_.height, 1};
        fn_.vkCmdCopyBufferToImage(cb, from, image_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        const auto release = vk::device::image_barrier(image_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                                       VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_WRITE_BIT, 0,
                                                       gpu_.queue_family(), VK_QUEUE_FAMILY_EXTERNAL);
        fn_.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0,
                                 nullptr, 0, nullptr, 1, &release);
        written_ = true;
        return from == host_.buffer;
    }

    // Waits until the copy that reads the desktop image in place has run. The import is kept
    // for the next copy while something keeps its memory mapped; otherwise it goes now.
    Status finish_in_place() {
        auto waited = commands_->wait();
        if (!host_.owner) release_host_source();
        return waited;
    }

    const Vulkan& gpu() const { return gpu_; }
    Commands& commands() { return *commands_; }

private:
    // Imports the memory of `source`'s rows as a buffer (VK_EXT_external_memory_host); false
    // when the device cannot, or the pixels do not start on the import alignment (an X shared
    // memory segment does). An import of memory that its owner keeps mapped serves every
    // copy from the same rows; the desktop's memory stays the same from frame to frame.
    bool import_host_source(const DesktopTexture& source) {
        const std::size_t alignment = host_import_.alignment;
        const auto address = reinterpret_cast<std::uintptr_t>(source.pixels);
        if (alignment == 0 || address % alignment != 0 || source.row_pitch % 4 != 0) {
            release_host_source();
            return false;
        }
        const std::size_t used = source.row_pitch * (desc_.height - 1) + std::size_t{desc_.width} * 4;
        const std::size_t size = (used + alignment - 1) / alignment * alignment;
        if (host_.buffer != VK_NULL_HANDLE && source.memory && host_.owner == source.memory &&
            host_.pointer == source.pixels && host_.size == size) {
            return true;
        }
        release_host_source();
        void* pointer = const_cast<std::uint8_t*>(source.pixels);  // only ever read
        const VkDevice d = gpu_.device();

        VkMemoryHostPointerPropertiesEXT host{};
        host.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
        if (host_import_.properties(d, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, pointer, &host) !=
            VK_SUCCESS) {
            return false;
        }
        VkExternalMemoryBufferCreateInfo external{};
        external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
        external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
        VkBufferCreateInfo buffer{};
        buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        buffer.pNext = &external;
        buffer.size = size;
        buffer.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        buffer.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (fn_.vkCreateBuffer(d, &buffer, nullptr, &host_.buffer) != VK_SUCCESS) return false;
        VkMemoryRequirements needs{};
        fn_.vkGetBufferMemoryRequirements(d, host_.buffer, &needs);
        const auto type = gpu_.memory_type(needs.memoryTypeBits & host.memoryTypeBits, 0);
        VkImportMemoryHostPointerInfoEXT import{};
        import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT;
        import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
        import.pHostPointer = pointer;
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.pNext = &import;
        allocate.allocationSize = size;
        allocate.memoryTypeIndex = type.value_or(0);
        if (!type || needs.size > size || fn_.vkAllocateMemory(d, &allocate, nullptr, &host_.memory) != VK_SUCCESS ||
            fn_.vkBindBufferMemory(d, host_.buffer, host_.memory, 0) != VK_SUCCESS) {
            release_host_source();
            return false;
        }
        host_.owner = source.memory;
        host_.pointer = source.pixels;
        host_.size = size;
        return true;
    }

    // Frees the import, then lets go of the memory it was made from (imported memory must
    // stay mapped while the import lives).
    void release_host_source() {
        if (host_.buffer != VK_NULL_HANDLE) fn_.vkDestroyBuffer(gpu_.device(), host_.buffer, nullptr);
        if (host_.memory != VK_NULL_HANDLE) fn_.vkFreeMemory(gpu_.device(), host_.memory, nullptr);
        host_ = {};
    }

    // A desktop image's memory imported as a buffer, and what it was imported from.
    struct HostSource {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        std::shared_ptr<const void> owner;  // keeps the memory mapped; empty: for one copy only
        const std::uint8_t* pointer = nullptr;
        std::size_t size = 0;
    };

    const Vulkan& gpu_;
    vk::DeviceFunctions fn_;
    Texture2DDesc desc_;
    HostImport host_import_;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    std::uint32_t memory_type_ = 0;
    VkBuffer staging_ = VK_NULL_HANDLE;
    VkDeviceMemory staging_memory_ = VK_NULL_HANDLE;
    std::uint8_t* mapped_ = nullptr;
    HostSource host_;
    std::optional<Commands> commands_;
    bool written_ = false;
};

// A shared fence: a timeline semaphore, and the commands that carry the context's waits and
// signals when no copy goes with them.
class GpuFence final : public Fence {
public:
    explicit GpuFence(const Vulkan& gpu) : gpu_(gpu) {}

    HRESULT create(std::uint64_t initial_value) {
        VkSemaphoreTypeCreateInfo type{};
        type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
        type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        type.initialValue = initial_value;
        VkSemaphoreCreateInfo create{};
        create.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        create.pNext = &type;
        VkSemaphore semaphore = VK_NULL_HANDLE;
        if (auto r = gpu_.functions().vkCreateSemaphore(gpu_.device(), &create, nullptr, &semaphore); r != VK_SUCCESS) {
            return from_vk(r);
        }
        semaphore_ = std::make_shared<TimelineSemaphore>(gpu_.device_ref(), semaphore);
        auto commands = Commands::create(gpu_);
        if (!commands) return E_FAIL;
        commands_.emplace(commands.take());
        return S_OK;
    }

    HRESULT create_shared_handle(std::uint32_t access, FenceHandle& handle) override {
        if (access != GENERIC_ALL) return E_INVALIDARG;
        handle.semaphore = semaphore_;
        return S_OK;
    }

    VkSemaphore semaphore() const { return semaphore_->get(); }
    const Vulkan& gpu() const { return gpu_; }
    Commands& commands() { return *commands_; }

private:
    const Vulkan& gpu_;
    std::shared_ptr<TimelineSemaphore> semaphore_;
    std::optional<Commands> commands_;  // declared last: destroyed (and waited for) first
};

// The immediate context: waits, one copy and signals gathered until a signal, then submitted
// in that order. A wait after a signal or a copy, or a second copy, submits what came before
// first, so the queue sees the calls in the order they were made. A failure to record or to
// submit is the signal's result: the fence never reaches a value whose work was not sent.
class GpuContext final : public DeviceContext {
public:
    explicit GpuContext(std::shared_ptr<const ContextFaults> faults) : faults_(std::move(faults)) {}
    ~GpuContext() override { flush(); }

    HRESULT wait(Fence& fence, std::uint64_t value) override {
        auto* gpu_fence = dynamic_cast<GpuFence*>(&fence);
        if (gpu_fence == nullptr) return E_INVALIDARG;
        if (copy_ != nullptr || !signals_.empty()) flush();
        waits_.push_back(info(gpu_fence->semaphore(), value));
        fence_ = gpu_fence;
        return S_OK;
    }

    HRESULT signal(Fence& fence, std::uint64_t value) override {
        auto* gpu_fence = dynamic_cast<GpuFence*>(&fence);
        if (gpu_fence == nullptr) return E_INVALIDARG;
        signals_.push_back(info(gpu_fence->semaphore(), value));
        fence_ = gpu_fence;
        return submit();
    }

    void copy_resource(Texture2D& destination, const DesktopTexture& source) override {
        auto* texture = dynamic_cast<GpuTexture*>(&destination);
        const auto desc = destination.desc();
        if (texture == nullptr || source.pixels == nullptr || source.width != desc.width ||
            source.height != desc.height || source.format != desc.format ||
            source.row_pitch < std::size_t{source.width} * 4) {
            return;  // Direct3D ignores a copy between resources that do not match
        }
        if (copy_ != nullptr || !signals_.empty()) flush();
        // Reading the desktop image in place means waiting for the copy at the submission, so
        // only when nothing the copy waits for is still outstanding.
        Result<bool> recorded = false;
        if (auto fault = scripted(faults_ ? &ContextFaults::copies : nullptr); failed(fault)) {
            recorded = Error(dxgi_message(fault));
        } else {
            recorded = texture->record_copy(source, waits_reached());
        }
        if (!recorded) {
            logging::error(log_target, "the copy into the shared texture failed",
                           {logging::field("error", recorded.error().to_string())});
            copy_failed_ = true;
            return;
        }
        copy_ = texture;
        in_place_ = *recorded;
    }

    // What no signal followed; a failure here has only the log to go to.
    void flush() override { (void)submit(); }

private:
    // Submits what was gathered, and logs what failed; the platform's result. Nothing stays
    // gathered either way: work after a failed copy is dropped with it.
    HRESULT submit() {
        if (copy_ == nullptr && waits_.empty() && signals_.empty() && !copy_failed_) return S_OK;
        HRESULT result = S_OK;
        Status sent;
        if (copy_failed_) {
            result = E_FAIL;  // already logged
        } else if (auto fault = scripted(faults_ ? &ContextFaults::submissions : nullptr); failed(fault)) {
            result = fault;
            sent = Error(dxgi_message(fault));
        } else if (copy_ != nullptr) {
            sent = copy_->commands().submit(copy_->gpu(), waits_, signals_);
            // The desktop image may change once the submission returns, as it may on Direct3D
            // once the frame is released.
            if (in_place_) {
                auto finished = copy_->finish_in_place();
                if (sent) sent = std::move(finished);
            }
        } else if (fence_ != nullptr) {
            auto& commands = fence_->commands();
            sent = commands.begin();
            if (sent) sent = commands.submit(fence_->gpu(), waits_, signals_);
        }
        copy_ = nullptr;
        copy_failed_ = false;
        in_place_ = false;
        fence_ = nullptr;
        waits_.clear();
        signals_.clear();
        if (!sent) {
            logging::error(log_target, "submitting the shared surface's work failed",
                           {logging::field("error", sent.error().to_string())});
            if (!failed(result)) result = E_FAIL;
        }
        return result;
    }

    // The failure a test scripted for this step, when its flag is set.
    HRESULT scripted(std::atomic<bool> ContextFaults::*flag) const {
        if (flag == nullptr || !(faults_.get()->*flag).load()) return S_OK;
        return from_vk(faults_->result);
    }

    // Whether every fence value waited for so far has been reached.
    bool waits_reached() const {
        if (fence_ == nullptr) return waits_.empty();
        const auto& fn = fence_->gpu().functions();
        for (const auto& w : waits_) {
            std::uint64_t value = 0;
            if (fn.vkGetSemaphoreCounterValue(fence_->gpu().device(), w.semaphore, &value) != VK_SUCCESS ||
                value < w.value) {
                return false;
            }
        }
        return true;
    }

    static VkSemaphoreSubmitInfo info(VkSemaphore semaphore, std::uint64_t value) {
        return vk::device::semaphore_submit(semaphore, value, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    }

    std::shared_ptr<const ContextFaults> faults_;
    std::vector<VkSemaphoreSubmitInfo> waits_;
    std::vector<VkSemaphoreSubmitInfo> signals_;
    GpuTexture* copy_ = nullptr;
    bool copy_failed_ = false;  // a copy of this batch could not be recorded
    bool in_place_ = false;     // the copy reads the desktop image itself
    GpuFence* fence_ = nullptr;
};

class GpuDevice final : public D3D11Device {
public:
    HRESULT create_texture2d(const Vulkan& gpu, const Texture2DDesc& desc,
                             std::shared_ptr<Texture2D>& texture) override {
        if (desc.width == 0 || desc.height == 0 || desc.mip_levels != 1 || desc.array_size != 1 ||
            desc.format != DXGI_FORMAT_B8G8R8A8_UNORM || desc.sample_count != 1) {
            return E_INVALIDARG;
        }
        auto made = std::make_shared<GpuTexture>(gpu, desc);
        if (auto r = made->create(); failed(r)) return r;
        texture = std::move(made);
        return S_OK;
    }

    HRESULT query_device5() override { return S_OK; }

    HRESULT create_fence(const Vulkan& gpu, std::uint64_t initial_value, std::uint32_t flags,
                         std::shared_ptr<Fence>& fence) override {
        if ((flags & ~D3D11_FENCE_FLAG_SHARED) != 0) return E_INVALIDARG;
        auto made = std::make_shared<GpuFence>(gpu);
        if (auto r = made->create(initial_value); failed(r)) return r;
        fence = std::move(made);
        return S_OK;
    }
};

}  // namespace

TimelineSemaphore::~TimelineSemaphore() { device_.fn->vkDestroySemaphore(device_.device, semaphore_, nullptr); }

void close_handle(TextureHandle& handle) {
    if (handle.fd >= 0) ::close(handle.fd);
    handle = {};
}

VkResult memory_handle_properties(const TextureHandle& handle, std::uint32_t& memory_type_bits) {
    if (handle.fd < 0) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    memory_type_bits = handle.memory_type_bits;
    return VK_SUCCESS;
}

VkResult import_fence(const FenceHandle& handle, std::shared_ptr<const TimelineSemaphore>& semaphore) {
    if (!handle.semaphore) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    semaphore = handle.semaphore;
    return VK_SUCCESS;
}

HRESULT d3d11_create_device(std::shared_ptr<D3D11Device>& device, std::shared_ptr<DeviceContext>& context,
                            std::shared_ptr<const ContextFaults> faults) {
    device = std::make_shared<GpuDevice>();
    context = std::make_shared<GpuContext>(std::move(faults));
    return S_OK;
}

}  // namespace ombrafell_stream::windows::stand_in
