// The engine's layer over Vulkan: the GPUs Vulkan sees, the one device a process shares
// with FFmpeg, a reusable command buffer with its fence, the queue lock and shader loading.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "stream/codec.hpp"
#include "stream/error.hpp"
#include "stream/vk/functions.hpp"

struct AVBufferRef;
struct AVHWDeviceContext;

namespace ombrafell_stream::vk::device {

// An adapter identifier: the device's LUID where the driver gives one. Drivers on Linux give
// none; there the first 8 bytes of the device UUID stand in for it.
using Luid = std::array<std::uint8_t, 8>;

// One GPU as Vulkan lists it.
struct PhysicalDeviceInfo {
    std::uint32_t index = 0;  // position in Vulkan's enumeration order
    std::string name;
    std::optional<Luid> luid;
    std::vector<codec::Codec> decode;  // Vulkan video decoding, in the order h264, hevc, av1
    std::vector<codec::Codec> encode;  // Vulkan video encoding, same order
};

// The name of the Vulkan loader library, opened at run time.
inline constexpr const char* loader_library = "libvulkan.so.1";

// Lists the GPUs through a private instance that lives only for the call.
Result<std::vector<PhysicalDeviceInfo>> physical_devices();

// The video codecs that a device's extension list advertises (whole, case-sensitive names).
struct VideoCodecs {
    std::vector<codec::Codec> decode;
    std::vector<codec::Codec> encode;
};
VideoCodecs video_codecs(const std::vector<std::string>& extensions);

// The adapter identifier of a device: its LUID when valid, else the first 8 bytes of its UUID
// unless the UUID is all zero; none otherwise.
std::optional<Luid> adapter_id(const VkPhysicalDeviceIDProperties& ids);

// The first listed device whose adapter identifier equals `id`; a device without one never
// matches.
const PhysicalDeviceInfo* find_adapter(const std::vector<PhysicalDeviceInfo>& devices, const Luid& id);

// A description of a Vulkan result code, and an error that carries it.
std::string result_text(VkResult result);
Error result_error(VkResult result);

// The FFmpeg options that ask for the given extensions: each list joined with "+", and no
// key at all for an empty list. A name with a NUL byte is an error.
Result<std::vector<std::pair<std::string, std::string>>> device_options(
    const std::vector<std::string>& instance_extensions, const std::vector<std::string>& device_extensions);

// Makes a Vulkan call in a function that returns a Result: success goes on, any other
// result returns its error.
#define OMB_VK(call)                                                                                 \
    do {                                                                                             \
        if (VkResult omb_vk_result_ = (call); omb_vk_result_ != VK_SUCCESS) {                        \
            return ::ombrafell_stream::vk::device::result_error(omb_vk_result_);                     \
        }                                                                                            \
    } while (0)

class Vulkan;

// Holds the shared queue locked; releasing it unlocks. Take it for the length of each
// submission or presentation the engine makes, never across a wait.
class QueueLock {
public:
    explicit QueueLock(const Vulkan& vulkan);
    ~QueueLock();
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    const Vulkan& vulkan_;
};

// The one Vulkan device of a process, created by FFmpeg so that FFmpeg's frames, encoders
// and decoders share device and queue with the engine's own GPU work. Everything made on it
// must be destroyed before it.
class Vulkan {
public:
    // Creates the device on the GPU of the given index (FFmpeg's choice when none), with the
    // extensions asked for in addition to FFmpeg's own.
    static Result<std::unique_ptr<Vulkan>> create(std::optional<std::uint32_t> index,
                                                  const std::vector<std::string>& instance_extensions,
                                                  const std::vector<std::string>& device_extensions);
    ~Vulkan();
    Vulkan(const Vulkan&) = delete;
    Vulkan& operator=(const Vulkan&) = delete;

    const std::string& name() const { return name_; }
    PFN_vkGetInstanceProcAddr get_instance_proc_addr() const { return get_proc_addr_; }
    const InstanceFunctions& instance_functions() const { return instance_fn_; }
    const DeviceFunctions& functions() const { return device_fn_; }
    VkInstance instance() const { return instance_; }
    VkPhysicalDevice physical_device() const { return physical_device_; }
    VkDevice device() const { return device_; }
    DeviceRef device_ref() const { return DeviceRef{&device_fn_, device_}; }
    VkQueue queue() const { return queue_; }
    std::uint32_t queue_family() const { return queue_family_; }
    // FFmpeg's hardware device reference; take a new reference to keep it.
    AVBufferRef* hw_device() const { return hw_device_; }
    // Whether the device was created with synchronization2 (vkQueueSubmit2, barriers 2).
    bool synchronization2() const { return synchronization2_; }

    QueueLock lock_queue() const { return QueueLock(*this); }

    // The lowest memory type allowed by `type_bits` that has all the `wanted` flags.
    std::optional<std::uint32_t> memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags wanted) const;

private:
    friend class QueueLock;
    Vulkan() = default;

    std::string name_;
    PFN_vkGetInstanceProcAddr get_proc_addr_ = nullptr;
    InstanceFunctions instance_fn_;
    DeviceFunctions device_fn_;
    AVBufferRef* hw_device_ = nullptr;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    std::uint32_t queue_family_ = 0;
    bool synchronization2_ = false;
    // Serialises the engine's own submissions where FFmpeg offers no lock of its own.
    mutable std::mutex queue_mutex_;
};

// One reusable primary command buffer with a fence. Record between `begin` and `submit`;
// `begin` waits for the previous submission, so one object never has two in flight.
class Commands {
public:
    static Result<Commands> create(const Vulkan& vulkan);
    ~Commands();
    Commands(Commands&& other) noexcept;
    Commands& operator=(Commands&& other) noexcept;
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;

    // Waits for the last submission if there is one, then starts recording.
    Status begin();
    // Ends recording and submits under the queue lock, waiting on `waits` and signalling
    // `signals` and the fence.
    Status submit(const Vulkan& vulkan, std::span<const VkSemaphoreSubmitInfo> waits,
                  std::span<const VkSemaphoreSubmitInfo> signals);
    // Blocks until the last submission has finished; returns at once when none is pending.
    Status wait();

    VkCommandBuffer buffer() const { return buffer_; }
    bool submitted() const { return submitted_; }

private:
    Commands() = default;
    void release();

    DeviceFunctions fn_;
    VkDevice device_ = VK_NULL_HANDLE;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer buffer_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    bool submitted_ = false;
};

// A barrier on the first level and layer of an image's colour aspect; with the two families
// set, it also hands the image from one queue family to the other.
VkImageMemoryBarrier image_barrier(VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                                   VkAccessFlags src_access, VkAccessFlags dst_access,
                                   std::uint32_t src_family = VK_QUEUE_FAMILY_IGNORED,
                                   std::uint32_t dst_family = VK_QUEUE_FAMILY_IGNORED);

// A semaphore of a submission: waited on or signalled at `value` (binary semaphores ignore
// it) at `stages`.
VkSemaphoreSubmitInfo semaphore_submit(VkSemaphore semaphore, std::uint64_t value, VkPipelineStageFlags2 stages);

// A descriptor-set layout with one descriptor per binding, binding i of `types[i]`, all seen
// by `stages`.
Result<VkDescriptorSetLayout> descriptor_set_layout(DeviceRef device, std::span<const VkDescriptorType> types,
                                                    VkShaderStageFlags stages);

// A sampler with `filter` for magnification and minification, the nearest mip level, and
// coordinates clamped to the edge on all axes.
Result<VkSampler> clamped_sampler(DeviceRef device, VkFilter filter);

// Writes image and sampler descriptors into `set`, binding i from `descriptors[i]`.
void write_descriptors(DeviceRef device, VkDescriptorSet set,
                       std::span<const std::pair<VkDescriptorType, VkDescriptorImageInfo>> descriptors);

// Creates a shader module from SPIR-V bytes (little-endian words; a trailing 1 to 3 bytes are
// dropped). The caller destroys the module.
Result<VkShaderModule> shader_module(DeviceRef device, std::span<const std::uint8_t> spirv);

}  // namespace ombrafell_stream::vk::device
