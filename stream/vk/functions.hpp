// Tables of Vulkan entry points, resolved at run time from the loader (the engine never links
// against it). Add an entry to a list below to make a function available; entries that the
// instance or device does not offer (an extension not enabled) stay null.
#pragma once

#include <vulkan/vulkan.h>

namespace ombrafell_stream::vk {

// Functions resolved on an instance through vkGetInstanceProcAddr.
#define OMBRAFELL_VK_INSTANCE_FUNCTIONS(X)         \
    X(vkDestroyInstance)                           \
    X(vkEnumeratePhysicalDevices)                  \
    X(vkEnumerateDeviceExtensionProperties)        \
    X(vkGetPhysicalDeviceProperties)               \
    X(vkGetPhysicalDeviceProperties2)              \
    X(vkGetPhysicalDeviceFeatures2)                \
    X(vkGetPhysicalDeviceMemoryProperties)         \
    X(vkGetPhysicalDeviceQueueFamilyProperties)    \
    X(vkGetPhysicalDeviceFormatProperties)         \
    X(vkGetPhysicalDeviceImageFormatProperties2)   \
    X(vkGetDeviceProcAddr)                         \
    X(vkDestroySurfaceKHR)                         \
    X(vkGetPhysicalDeviceSurfaceSupportKHR)        \
    X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)   \
    X(vkGetPhysicalDeviceSurfaceFormatsKHR)        \
    X(vkGetPhysicalDeviceSurfacePresentModesKHR)

// Functions resolved on a device through vkGetDeviceProcAddr.
#define OMBRAFELL_VK_DEVICE_FUNCTIONS(X)     \
    X(vkGetDeviceQueue)                      \
    X(vkDeviceWaitIdle)                      \
    X(vkQueueWaitIdle)                       \
    X(vkQueueSubmit)                         \
    X(vkQueueSubmit2)                        \
    X(vkCreateCommandPool)                   \
    X(vkDestroyCommandPool)                  \
    X(vkAllocateCommandBuffers)              \
    X(vkFreeCommandBuffers)                  \
    X(vkResetCommandBuffer)                  \
    X(vkBeginCommandBuffer)                  \
    X(vkEndCommandBuffer)                    \
    X(vkCreateFence)                         \
    X(vkDestroyFence)                        \
    X(vkWaitForFences)                       \
    X(vkResetFences)                         \
    X(vkGetFenceStatus)                      \
    X(vkCreateSemaphore)                     \
    X(vkDestroySemaphore)                    \
    X(vkSignalSemaphore)                     \
    X(vkWaitSemaphores)                      \
    X(vkGetSemaphoreCounterValue)            \
    X(vkAllocateMemory)                      \
    X(vkFreeMemory)                          \
    X(vkMapMemory)                           \
    X(vkUnmapMemory)                         \
    X(vkFlushMappedMemoryRanges)             \
    X(vkInvalidateMappedMemoryRanges)        \
    X(vkGetMemoryFdKHR)                      \
    X(vkGetMemoryFdPropertiesKHR)            \
    X(vkCreateBuffer)                        \
    X(vkDestroyBuffer)                       \
    X(vkGetBufferMemoryRequirements)         \
    X(vkBindBufferMemory)                    \
    X(vkCreateImage)                         \
    X(vkDestroyImage)                        \
    X(vkGetImageMemoryRequirements)          \
    X(vkGetImageSubresourceLayout)           \
    X(vkBindImageMemory)                     \
    X(vkCreateImageView)                     \
    X(vkDestroyImageView)                    \
    X(vkCreateSampler)                       \
    X(vkDestroySampler)                      \
    X(vkCreateShaderModule)                  \
    X(vkDestroyShaderModule)                 \
    X(vkCreateDescriptorSetLayout)           \
    X(vkDestroyDescriptorSetLayout)          \
    X(vkCreateDescriptorPool)                \
    X(vkDestroyDescriptorPool)               \
    X(vkResetDescriptorPool)                 \
    X(vkAllocateDescriptorSets)              \
    X(vkUpdateDescriptorSets)                \
    X(vkCreatePipelineLayout)                \
    X(vkDestroyPipelineLayout)               \
    X(vkCreateComputePipelines)              \
    X(vkCreateGraphicsPipelines)             \
    X(vkDestroyPipeline)                     \
    X(vkCreateRenderPass)                    \
    X(vkDestroyRenderPass)                   \
    X(vkCreateFramebuffer)                   \
    X(vkDestroyFramebuffer)                  \
    X(vkCmdPipelineBarrier)                  \
    X(vkCmdBindPipeline)                     \
    X(vkCmdBindDescriptorSets)               \
    X(vkCmdPushConstants)                    \
    X(vkCmdDispatch)                         \
    X(vkCmdDraw)                             \
    X(vkCmdBeginRenderPass)                  \
    X(vkCmdEndRenderPass)                    \
    X(vkCmdSetViewport)                      \
    X(vkCmdSetScissor)                       \
    X(vkCmdCopyBuffer)                       \
    X(vkCmdCopyBufferToImage)                \
    X(vkCmdCopyImageToBuffer)                \
    X(vkCmdCopyImage)                        \
    X(vkCmdBlitImage)                        \
    X(vkCmdClearColorImage)                  \
    X(vkCmdFillBuffer)                       \
    X(vkCreateSwapchainKHR)                  \
    X(vkDestroySwapchainKHR)                 \
    X(vkGetSwapchainImagesKHR)               \
    X(vkAcquireNextImageKHR)                 \
    X(vkQueuePresentKHR)

// Each list entry expands to a member of its PFN type, named like the function and starting null.
// For example, X(vkCreateFence) becomes `PFN_vkCreateFence vkCreateFence = nullptr;`. The macro is
// undefined after both tables, so it does not reach including files.
#define OMBRAFELL_VK_DECLARE_MEMBER(name) PFN_##name name = nullptr;

// Instance-level table. The surface entries belong to an extension and can stay null, so check
// them before calling.
struct InstanceFunctions {
    // Members appear in list order; adding an entry to the list is all it takes to add a member.
    OMBRAFELL_VK_INSTANCE_FUNCTIONS(OMBRAFELL_VK_DECLARE_MEMBER)

    // Resolves every entry on `instance`; entries the instance lacks stay null.
    static InstanceFunctions resolve(PFN_vkGetInstanceProcAddr get_proc_addr, VkInstance instance);
};

// Device-level table. Vulkan keeps one, Commands holds its own by value, and DeviceRef points at
// one. It is a plain struct of function pointers.
struct DeviceFunctions {
    // `vkQueueSubmit2` sits beside `vkQueueSubmit`; on a device without synchronization2 it may
    // stay null, so check `Vulkan::synchronization2` before relying on it. The swapchain and
    // fd-memory entries can likewise be null when their extensions are off.
    OMBRAFELL_VK_DEVICE_FUNCTIONS(OMBRAFELL_VK_DECLARE_MEMBER)

    // Resolves every entry on `device`; entries the device lacks stay null.
    static DeviceFunctions resolve(PFN_vkGetDeviceProcAddr get_device_proc_addr, VkDevice device);
};

#undef OMBRAFELL_VK_DECLARE_MEMBER

// A device together with its function table: what code that records or creates objects needs.
struct DeviceRef {
    // Points into a table owned elsewhere, such as the one `Vulkan::device_ref` hands out, so a
    // DeviceRef must not outlive that table. Default-constructed, it is null and unusable until
    // filled.
    const DeviceFunctions* fn = nullptr;
    // The device the table was resolved against; pair `fn` only with this handle.
    VkDevice device = VK_NULL_HANDLE;
};

}  // namespace ombrafell_stream::vk
