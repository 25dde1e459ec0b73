/*
 * Imports a shared texture and fence into the engine's Vulkan device. create makes a 2D image with
 * the external-memory handle type, then reads the image's memory needs. It intersects them with
 * the types the texture's handle allows and allocates dedicated memory that imports a duplicated
 * descriptor. Finally it binds that memory and imports the fence as a semaphore. If any step
 * fails, the partly built Imported is released by its destructor through the unique_ptr.
 */
#include "stream/windows/share.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "stream/vk/device.hpp"

namespace ombrafell_stream::windows::share {

namespace si = stand_in;
using vk::device::result_error;

// The fd external-memory extension is the only device extension that the import needs.
std::vector<std::string> device_extensions() { return {"VK_KHR_external_memory_fd"}; }

// Device-local memory is preferred; a mask of 0 falls through to the second lookup, which accepts
// any type in usable.
std::optional<std::uint32_t> import_memory_type(const vk::device::Vulkan& vulkan, std::uint32_t usable) {
    if (auto local = vulkan.memory_type(usable, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) return local;
    return vulkan.memory_type(usable, 0);
}

Imported::Imported(const vk::device::Vulkan& vulkan) : fn_(vulkan.functions()), device_(vulkan.device()) {}

// The semaphore is released first, then the image before the memory bound to it. Handles still
// null are skipped, so a half-finished create is torn down safely.
Imported::~Imported() {
    semaphore_.reset();
    if (image_ != VK_NULL_HANDLE) fn_.vkDestroyImage(device_, image_, nullptr);
    if (memory_ != VK_NULL_HANDLE) fn_.vkFreeMemory(device_, memory_, nullptr);
}

Result<std::unique_ptr<Imported>> Imported::create(const vk::device::Vulkan& vulkan, const d3d::SharedSurface& surface) {
    // The constructor is private, so new is used instead of make_unique. The unique_ptr makes
    // every early return below free whatever was already created.
    std::unique_ptr<Imported> imported(new Imported(vulkan));
    const auto& fn = imported->fn_;
    const VkDevice device = imported->device_;
    // A null vkGetMemoryFdKHR is treated as the extension being absent, before any object is
    // created.
    if (fn.vkGetMemoryFdKHR == nullptr) {
        return result_error(VK_ERROR_EXTENSION_NOT_PRESENT).context("importing the shared texture into Vulkan");
    }

    VkExternalMemoryImageCreateInfo external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    // Chaining the external-memory info lets this image be bound to memory imported with the same
    // handle type.
    external.handleTypes = si::shared_texture_handle_type;
    VkImageCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    create.pNext = &external;
    create.imageType = VK_IMAGE_TYPE_2D;
    create.format = VK_FORMAT_B8G8R8A8_UNORM;
    create.extent = {surface.width(), surface.height(), 1};
    create.mipLevels = 1;
    create.arrayLayers = 1;
    create.samples = VK_SAMPLE_COUNT_1_BIT;
    create.tiling = VK_IMAGE_TILING_OPTIMAL;
    create.usage = si::shared_texture_usage;
    create.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    create.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (auto r = fn.vkCreateImage(device, &create, nullptr, &imported->image_); r != VK_SUCCESS) {
        return result_error(r).context("creating the image for the shared texture");
    }

    VkMemoryRequirements needs{};
    fn.vkGetImageMemoryRequirements(device, imported->image_, &needs);
    std::uint32_t handle_types = 0;
    if (auto r = si::memory_handle_properties(surface.texture_handle(), handle_types); r != VK_SUCCESS) {
        return result_error(r).context("querying the shared texture");
    }
    // Only types allowed by both the image and the handle qualify; for example, bits 0b0110 &
    // 0b0011 leave type 1.
    auto type = import_memory_type(vulkan, needs.memoryTypeBits & handle_types);
    if (!type) return Error("no memory type can hold the shared texture");

    // The import takes its own descriptor; the surface keeps its handle open.
    const int fd = ::dup(surface.texture_handle().fd);
    if (fd < 0) return Error::from_errno(errno).context("importing the shared texture into Vulkan");
    VkImportMemoryFdInfoKHR import{};
    import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
    import.handleType = si::shared_texture_handle_type;
    import.fd = fd;
    VkMemoryDedicatedAllocateInfo dedicated{};
    dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    dedicated.pNext = &import;
    dedicated.image = imported->image_;
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.pNext = &dedicated;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = *type;
    if (auto r = fn.vkAllocateMemory(device, &allocate, nullptr, &imported->memory_); r != VK_SUCCESS) {
        ::close(fd);  // only a successful import takes the descriptor
        return result_error(r).context("importing the shared texture into Vulkan");
    }
    // After a successful allocation the memory owns the descriptor, so a failed bind leaves no
    // descriptor to close; the destructor frees the memory and the image.
    if (auto r = fn.vkBindImageMemory(device, imported->image_, imported->memory_, 0); r != VK_SUCCESS) {
        return result_error(r);
    }

    // The fence is imported into semaphore_, which the semaphore() accessor reads.
    if (auto r = si::import_fence(surface.fence_handle(), imported->semaphore_); r != VK_SUCCESS) {
        return result_error(r).context("importing the shared fence into Vulkan");
    }
    // The size and memory type are recorded only once every import step has succeeded.
    imported->width_ = surface.width();
    imported->height_ = surface.height();
    imported->memory_type_ = *type;
    return imported;
}

}  // namespace ombrafell_stream::windows::share
