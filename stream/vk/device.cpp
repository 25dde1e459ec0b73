/*
 * Loads the Vulkan loader library to list physical devices with their names, adapter ids and video
 * codecs, and builds the working device through FFmpeg's Vulkan hwcontext, keeping the first
 * graphics-and-compute queue family in FFmpeg's queue list. Instance and device function tables
 * are filled by name through the function-list macros. Commands owns one command pool, one buffer
 * and one fence: begin waits for the previous submission and resets the buffer, and submit ends it
 * and hands it to the queue under QueueLock, through vkQueueSubmit2 when synchronization2 is on
 * and otherwise through vkQueueSubmit with timeline values. The remaining helpers build barriers,
 * semaphore infos, descriptor layouts and writes, samplers and shader modules.
 */
#include "stream/vk/device.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vulkan.h>
}

#include "stream/ffmpeg.hpp"
#include "stream/ffmpeg/compat.hpp"
#include "stream/ffmpeg/software.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_stream::vk {

// Each function named in the instance list is looked up by its own name; a name the loader does
// not know comes back null, so a caller that needs a pointer must check it, as Vulkan::create does
// for vkGetDeviceProcAddr.
InstanceFunctions InstanceFunctions::resolve(PFN_vkGetInstanceProcAddr get_proc_addr, VkInstance instance) {
    InstanceFunctions fn;
#define OMBRAFELL_VK_RESOLVE(name) fn.name = reinterpret_cast<PFN_##name>(get_proc_addr(instance, #name));
    OMBRAFELL_VK_INSTANCE_FUNCTIONS(OMBRAFELL_VK_RESOLVE)
#undef OMBRAFELL_VK_RESOLVE
    return fn;
}

// Same lookup for device-level functions, through vkGetDeviceProcAddr of this one device, so the
// table is only valid with that device.
DeviceFunctions DeviceFunctions::resolve(PFN_vkGetDeviceProcAddr get_device_proc_addr, VkDevice device) {
    DeviceFunctions fn;
#define OMBRAFELL_VK_RESOLVE(name) fn.name = reinterpret_cast<PFN_##name>(get_device_proc_addr(device, #name));
    OMBRAFELL_VK_DEVICE_FUNCTIONS(OMBRAFELL_VK_RESOLVE)
#undef OMBRAFELL_VK_RESOLVE
    return fn;
}

}  // namespace ombrafell_stream::vk

namespace ombrafell_stream::vk::device {
namespace {

// Added as context to each loader failure, so the user sees the likely cause beside the low-level
// reason.
constexpr const char* not_installed = "Vulkan is not installed (no vulkan-1 library)";

// The loader library, open while the object lives.
class Loader {
public:
    static Result<Loader> open() {
        // RTLD_NOW resolves every symbol at open time, so a broken library fails here rather than
        // at a later call; RTLD_LOCAL keeps its symbols out of the global namespace.
        void* handle = ::dlopen(loader_library, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            // dlerror can return null, hence the fallback text.
            return Error(why != nullptr ? why : "the library could not be opened").context(not_installed);
        }
        auto* entry = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(handle, "vkGetInstanceProcAddr"));
        if (entry == nullptr) {
            ::dlclose(handle);
            return Error(std::string(loader_library) + " has no vkGetInstanceProcAddr").context(not_installed);
        }
        return Loader(handle, entry);
    }
    // A move leaves the source with a null handle, so exactly one destructor closes the library.
    Loader(Loader&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), entry_(std::exchange(other.entry_, nullptr)) {}
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    Loader& operator=(Loader&&) = delete;
    ~Loader() {
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    PFN_vkGetInstanceProcAddr entry() const { return entry_; }

private:
    Loader(void* handle, PFN_vkGetInstanceProcAddr entry) : handle_(handle), entry_(entry) {}
    void* handle_;
    PFN_vkGetInstanceProcAddr entry_;
};

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// A codec is listed only when the queue extension and its own extension are both present;
// per_codec[i] pairs with order[i], so the array must be given in h264, H.265, AV1 order. Example:
// queue plus the h264 and av1 extensions gives {h264, av1}; the same without the queue extension
// gives an empty list.
std::vector<codec::Codec> codecs_behind(const std::vector<std::string>& extensions, std::string_view queue,
                                        const std::array<std::string_view, 3>& per_codec) {
    static constexpr codec::Codec order[] = {codec::Codec::h264, codec::Codec::hevc, codec::Codec::av1};
    std::vector<codec::Codec> codecs;
    if (!contains(extensions, queue)) return codecs;
    for (std::size_t i = 0; i < per_codec.size(); ++i) {
        if (contains(extensions, per_codec[i])) codecs.push_back(order[i]);
    }
    return codecs;
}

// Vulkan's fixed-size name arrays need not end in NUL, so strnlen stops at the capacity; the
// result then goes through utf8::repair.
std::string fixed_text(const char* text, std::size_t capacity) {
    return utf8::repair(std::string_view(text, ::strnlen(text, capacity)));
}

// One device of the listing.
PhysicalDeviceInfo describe(const InstanceFunctions& fn, VkPhysicalDevice device, std::uint32_t index) {
    // The ID properties are chained into the properties2 query by pNext, so one call fills both
    // the name and the LUID/UUID.
    VkPhysicalDeviceIDProperties ids{};
    ids.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties.pNext = &ids;
    fn.vkGetPhysicalDeviceProperties2(device, &properties);

    PhysicalDeviceInfo info;
    info.index = index;
    info.name = fixed_text(properties.properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE);
    info.luid = adapter_id(ids);

    std::vector<std::string> extensions;
    std::uint32_t count = 0;
    // Two-call pattern: the first call gives the count, the second fills the array, and the count
    // it returns may be smaller, hence the resize.
    bool read = fn.vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) == VK_SUCCESS;
    std::vector<VkExtensionProperties> properties_list(count);
    if (read) {
        read = fn.vkEnumerateDeviceExtensionProperties(device, nullptr, &count, properties_list.data()) == VK_SUCCESS;
    }
    // Returning here also skips the software fallback below, so both codec lists stay empty.
    if (!read) return info;  // an unreadable list lists no codecs
    properties_list.resize(count);
    for (const auto& e : properties_list) extensions.push_back(fixed_text(e.extensionName, VK_MAX_EXTENSION_NAME_SIZE));

    // These are hardware codecs only; the lines below replace a list when its queue extension is
    // absent.
    auto codecs = video_codecs(extensions);
    info.decode = std::move(codecs.decode);
    info.encode = std::move(codecs.encode);
    // Without a Vulkan video queue, FFmpeg's software codecs stand in for the card's: they are
    // what this device's pictures are decoded and encoded with.
    if (!contains(extensions, "VK_KHR_video_decode_queue")) info.decode = ffmpeg::software::decodable();
    if (!contains(extensions, "VK_KHR_video_encode_queue")) info.encode = ffmpeg::software::encodable();
    return info;
}

// Walks the pNext chain FFmpeg created the device with; the first Vulkan 1.3 or synchronization2
// feature struct found decides, and a chain with neither gives false.
bool synchronization2_enabled(const AVVulkanDeviceContext& context) {
    for (auto* next = static_cast<const VkBaseInStructure*>(context.device_features.pNext); next != nullptr;
         next = next->pNext) {
        if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES) {
            return reinterpret_cast<const VkPhysicalDeviceVulkan13Features*>(next)->synchronization2 == VK_TRUE;
        }
        if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES) {
            return reinterpret_cast<const VkPhysicalDeviceSynchronization2Features*>(next)->synchronization2 == VK_TRUE;
        }
    }
    return false;
}

// A stage mask of synchronization2 as a legacy one: stages above the legacy range become all
// commands, and no stage at all waits at the top of the pipe.
VkPipelineStageFlags legacy_stages(VkPipelineStageFlags2 stages) {
    // A legacy wait stage mask may not be zero, so the empty mask maps to the top of the pipe.
    if (stages == 0) return VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    // Bits in the upper 32 bits exist only in synchronization2; all commands covers them at the
    // cost of a wider wait. Low bits keep their meaning: compute shader, 0x800, passes through
    // unchanged.
    if ((stages >> 32) != 0) return VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    return static_cast<VkPipelineStageFlags>(stages);
}

}  // namespace

// Decode and encode are derived independently, each behind its own queue extension.
VideoCodecs video_codecs(const std::vector<std::string>& extensions) {
    VideoCodecs codecs;
    codecs.decode = codecs_behind(extensions, "VK_KHR_video_decode_queue",
                                  {"VK_KHR_video_decode_h264", "VK_KHR_video_decode_h265", "VK_KHR_video_decode_av1"});
    codecs.encode = codecs_behind(extensions, "VK_KHR_video_encode_queue",
                                  {"VK_KHR_video_encode_h264", "VK_KHR_video_encode_h265", "VK_KHR_video_encode_av1"});
    return codecs;
}

// A valid LUID wins; otherwise the leading id.size() bytes of the device UUID are used, and an
// all-zero UUID counts as no id, so such a device can never be matched by find_adapter.
std::optional<Luid> adapter_id(const VkPhysicalDeviceIDProperties& ids) {
    Luid id{};
    if (ids.deviceLUIDValid == VK_TRUE) {
        std::memcpy(id.data(), ids.deviceLUID, id.size());
        return id;
    }
    if (std::all_of(std::begin(ids.deviceUUID), std::end(ids.deviceUUID), [](std::uint8_t b) { return b == 0; })) {
        return std::nullopt;
    }
    std::memcpy(id.data(), ids.deviceUUID, id.size());
    return id;
}

// Linear search returning the first match; devices without an id never match, and the pointer
// stays valid only while the vector is unchanged.
const PhysicalDeviceInfo* find_adapter(const std::vector<PhysicalDeviceInfo>& devices, const Luid& id) {
    for (const auto& d : devices) {
        if (d.luid && *d.luid == id) return &d;
    }
    return nullptr;
}

// Codes not listed come back as their plain number after "Vulkan error".
std::string result_text(VkResult result) {
    switch (result) {
        case VK_SUCCESS: return "success";
        case VK_NOT_READY: return "not ready";
        case VK_TIMEOUT: return "timed out";
        case VK_INCOMPLETE: return "the result is incomplete";
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "out of host memory";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "out of graphics memory";
        case VK_ERROR_INITIALIZATION_FAILED: return "initialization failed";
        case VK_ERROR_DEVICE_LOST: return "the graphics device was lost";
        case VK_ERROR_MEMORY_MAP_FAILED: return "memory could not be mapped";
        case VK_ERROR_LAYER_NOT_PRESENT: return "a requested layer is not present";
        case VK_ERROR_EXTENSION_NOT_PRESENT: return "a requested extension is not present";
        case VK_ERROR_FEATURE_NOT_PRESENT: return "a requested feature is not present";
        case VK_ERROR_INCOMPATIBLE_DRIVER: return "the driver is incompatible with the requested Vulkan version";
        case VK_ERROR_TOO_MANY_OBJECTS: return "too many objects";
        case VK_ERROR_FORMAT_NOT_SUPPORTED: return "the format is not supported";
        case VK_ERROR_FRAGMENTED_POOL: return "the pool is fragmented";
        case VK_ERROR_OUT_OF_POOL_MEMORY: return "out of pool memory";
        case VK_ERROR_INVALID_EXTERNAL_HANDLE: return "invalid external handle";
        case VK_ERROR_SURFACE_LOST_KHR: return "the surface was lost";
        case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR: return "the window is already in use";
        case VK_SUBOPTIMAL_KHR: return "the swap chain is suboptimal";
        case VK_ERROR_OUT_OF_DATE_KHR: return "the swap chain is out of date";
        default: return "Vulkan error " + std::to_string(static_cast<int>(result));
    }
}

Error result_error(VkResult result) { return Error(result_text(result)); }

// Each non-empty list becomes one option whose names are joined with '+', e.g. {"A", "B"} gives
// "A+B"; an empty list adds no option. A NUL byte is refused because the value is later passed as
// a C string and would be cut short there.
Result<std::vector<std::pair<std::string, std::string>>> device_options(
    const std::vector<std::string>& instance_extensions, const std::vector<std::string>& device_extensions) {
    std::vector<std::pair<std::string, std::string>> options;
    auto add = [&](std::string key, const std::vector<std::string>& names) -> Status {
        if (names.empty()) return {};
        std::string joined;
        for (const auto& n : names) {
            if (n.find('\0') != std::string::npos) return Error("an extension name holds a NUL byte");
            if (!joined.empty()) joined += '+';
            joined += n;
        }
        options.emplace_back(std::move(key), std::move(joined));
        return {};
    };
    OMB_TRY(add("instance_extensions", instance_extensions));
    OMB_TRY(add("device_extensions", device_extensions));
    return options;
}

// The instance exists only for the listing and is destroyed before every return past its creation;
// the Loader closes the library at scope end, after that.
Result<std::vector<PhysicalDeviceInfo>> physical_devices() {
    auto loader = OMB_TRY(Loader::open());
    auto create_instance =
        reinterpret_cast<PFN_vkCreateInstance>(loader.entry()(VK_NULL_HANDLE, "vkCreateInstance"));
    if (create_instance == nullptr) return Error("the loader has no vkCreateInstance").context(not_installed);

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    // Requests API version 1.3 for the listing instance.
    app.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);
    VkInstanceCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    create.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (auto r = create_instance(&create, nullptr, &instance); r != VK_SUCCESS) {
        return result_error(r).context("creating a Vulkan instance");
    }
    auto fn = InstanceFunctions::resolve(loader.entry(), instance);

    std::vector<VkPhysicalDevice> handles;
    VkResult r = VK_INCOMPLETE;
    // Loops while the filling call returns VK_INCOMPLETE, which happens if devices appeared
    // between the two calls; the second resize shrinks to the count actually written.
    while (r == VK_INCOMPLETE) {
        std::uint32_t count = 0;
        r = fn.vkEnumeratePhysicalDevices(instance, &count, nullptr);
        if (r != VK_SUCCESS) break;
        handles.resize(count);
        r = fn.vkEnumeratePhysicalDevices(instance, &count, handles.data());
        handles.resize(count);
    }
    if (r != VK_SUCCESS) {
        fn.vkDestroyInstance(instance, nullptr);
        return result_error(r).context("listing Vulkan devices");
    }

    std::vector<PhysicalDeviceInfo> devices;
    // index records the position in the enumeration order.
    for (std::uint32_t i = 0; i < handles.size(); ++i) devices.push_back(describe(fn, handles[i], i));
    fn.vkDestroyInstance(instance, nullptr);
    return devices;
}

// ---- Vulkan ----

Result<std::unique_ptr<Vulkan>> Vulkan::create(std::optional<std::uint32_t> index,
                                               const std::vector<std::string>& instance_extensions,
                                               const std::vector<std::string>& device_extensions) {
    // Options are checked first, so a bad extension name fails before any device is made.
    auto options = OMB_TRY(device_options(instance_extensions, device_extensions));
    AVDictionary* dictionary = nullptr;
    // With flags 0 av_dict_set copies key and value, so the strings in options need not outlive
    // the dictionary.
    for (const auto& [key, value] : options) (void)av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
    // Without an index a null device string is passed, leaving the choice of device to FFmpeg.
    std::string device_string = index ? std::to_string(*index) : std::string();

    AVBufferRef* reference = nullptr;
    int code = av_hwdevice_ctx_create(&reference, AV_HWDEVICE_TYPE_VULKAN,
                                      index ? device_string.c_str() : nullptr, dictionary, 0);
    av_dict_free(&dictionary);
    // A null reference despite a non-negative code is also a failure; it is given AVERROR_UNKNOWN
    // so the message still carries an error text.
    if (code < 0 || reference == nullptr) {
        if (reference != nullptr) av_buffer_unref(&reference);
        if (code >= 0) code = AVERROR_UNKNOWN;
        return Error("FFmpeg could not create a Vulkan device (" + ffmpeg::error_string(code) +
                     "); is the graphics driver up to date?");
    }

    std::unique_ptr<Vulkan> vulkan(new Vulkan());
    // From here each early return frees the FFmpeg device through the unique_ptr and the
    // destructor.
    vulkan->hw_device_ = reference;  // released by the destructor from here on
    auto* device_context = reinterpret_cast<AVHWDeviceContext*>(reference->data);
    auto* context = static_cast<AVVulkanDeviceContext*>(device_context->hwctx);
    if (context->get_proc_addr == nullptr) return Error("FFmpeg gave no Vulkan loader");

    vulkan->get_proc_addr_ = context->get_proc_addr;
    vulkan->instance_ = context->inst;
    vulkan->physical_device_ = context->phys_dev;
    vulkan->device_ = context->act_dev;
    vulkan->instance_fn_ = InstanceFunctions::resolve(context->get_proc_addr, context->inst);
    const auto& ifn = vulkan->instance_fn_;
    if (ifn.vkGetDeviceProcAddr == nullptr) return Error("FFmpeg gave no Vulkan loader");
    vulkan->device_fn_ = DeviceFunctions::resolve(ifn.vkGetDeviceProcAddr, context->act_dev);

    // Two-call pattern for the queue families of the chosen physical device.
    std::uint32_t family_count = 0;
    ifn.vkGetPhysicalDeviceQueueFamilyProperties(context->phys_dev, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    ifn.vkGetPhysicalDeviceQueueFamilyProperties(context->phys_dev, &family_count, families.data());
    families.resize(family_count);
    std::optional<std::uint32_t> chosen;
    // Keeps the first family in FFmpeg's list that has both graphics and compute; entries whose
    // index lies outside the device's families are skipped.
    for (const auto& entry : ffmpeg::compat::queue_families(*context)) {
        if (entry.index < 0 || static_cast<std::uint32_t>(entry.index) >= families.size()) continue;
        auto flags = families[static_cast<std::size_t>(entry.index)].queueFlags;
        if ((flags & VK_QUEUE_GRAPHICS_BIT) != 0 && (flags & VK_QUEUE_COMPUTE_BIT) != 0) {
            chosen = static_cast<std::uint32_t>(entry.index);
            break;
        }
    }
    if (!chosen) return Error("FFmpeg's Vulkan device has no graphics queue");
    vulkan->queue_family_ = *chosen;
    // Only queue 0 of the family is used, the same index QueueLock locks in FFmpeg.
    vulkan->device_fn_.vkGetDeviceQueue(vulkan->device_, *chosen, 0, &vulkan->queue_);
    // Both the enabled feature and a resolved vkQueueSubmit2 are required; otherwise
    // Commands::submit takes the vkQueueSubmit path.
    vulkan->synchronization2_ =
        synchronization2_enabled(*context) && vulkan->device_fn_.vkQueueSubmit2 != nullptr;

    VkPhysicalDeviceProperties properties{};
    ifn.vkGetPhysicalDeviceProperties(context->phys_dev, &properties);
    vulkan->name_ = fixed_text(properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE);
    return vulkan;
}

// Waits for the device to go idle before dropping this reference to FFmpeg's device, so no
// submitted work is still running when it is released.
Vulkan::~Vulkan() {
    if (device_ != VK_NULL_HANDLE && device_fn_.vkDeviceWaitIdle != nullptr) (void)device_fn_.vkDeviceWaitIdle(device_);
    if (hw_device_ != nullptr) av_buffer_unref(&hw_device_);
}

// Returns the lowest type index allowed by type_bits whose flags include every wanted bit; i < 32
// keeps the shift in range. Example: type_bits 0b0110 checks types 1 and 2 only, and returns 1 if
// it has the wanted flags.
std::optional<std::uint32_t> Vulkan::memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags wanted) const {
    VkPhysicalDeviceMemoryProperties memory{};
    instance_fn_.vkGetPhysicalDeviceMemoryProperties(physical_device_, &memory);
    for (std::uint32_t i = 0; i < memory.memoryTypeCount && i < 32; ++i) {
        if ((type_bits & (1u << i)) != 0 && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    }
    return std::nullopt;
}

// Takes this object's mutex first, then FFmpeg's lock on the same family and queue 0, so
// submissions from here and FFmpeg's own are serialized; the destructor unlocks in the reverse
// order.
QueueLock::QueueLock(const Vulkan& vulkan) : vulkan_(vulkan) {
    vulkan_.queue_mutex_.lock();
    ffmpeg::compat::lock_queue(reinterpret_cast<AVHWDeviceContext*>(vulkan_.hw_device_->data), vulkan_.queue_family_,
                               0);
}

QueueLock::~QueueLock() {
    ffmpeg::compat::unlock_queue(reinterpret_cast<AVHWDeviceContext*>(vulkan_.hw_device_->data),
                                 vulkan_.queue_family_, 0);
    vulkan_.queue_mutex_.unlock();
}

// ---- Commands ----

Result<Commands> Commands::create(const Vulkan& vulkan) {
    // device_ is set before anything is created, so on an early error return the destructor of c
    // frees whatever was already made.
    Commands c;
    c.fn_ = vulkan.functions();
    c.device_ = vulkan.device();

    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // This flag lets begin reset the single buffer on its own.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = vulkan.queue_family();
    if (auto r = c.fn_.vkCreateCommandPool(c.device_, &pool, nullptr, &c.pool_); r != VK_SUCCESS) {
        return result_error(r);
    }
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = c.pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    if (auto r = c.fn_.vkAllocateCommandBuffers(c.device_, &allocate, &c.buffer_); r != VK_SUCCESS) {
        return result_error(r);
    }
    VkFenceCreateInfo fence{};
    // The fence starts unsignaled; wait only waits on it after a submission.
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (auto r = c.fn_.vkCreateFence(c.device_, &fence, nullptr, &c.fence_); r != VK_SUCCESS) {
        return result_error(r);
    }
    return c;
}

// Delegates to move assignment, whose release() returns at once if the members start null.
Commands::Commands(Commands&& other) noexcept { *this = std::move(other); }

Commands& Commands::operator=(Commands&& other) noexcept {
    if (this != &other) {
        release();
        // The function table owns nothing, so it is copied rather than exchanged.
        fn_ = other.fn_;
        device_ = std::exchange(other.device_, VK_NULL_HANDLE);
        pool_ = std::exchange(other.pool_, VK_NULL_HANDLE);
        buffer_ = std::exchange(other.buffer_, VK_NULL_HANDLE);
        fence_ = std::exchange(other.fence_, VK_NULL_HANDLE);
        submitted_ = std::exchange(other.submitted_, false);
    }
    return *this;
}

Commands::~Commands() { release(); }

// Waits for an outstanding submission before destroying the fence and the pool, since the GPU may
// still be using the buffer.
void Commands::release() {
    if (device_ == VK_NULL_HANDLE) return;
    if (submitted_) (void)wait();  // an error here has nowhere to go
    if (fence_ != VK_NULL_HANDLE) fn_.vkDestroyFence(device_, fence_, nullptr);
    if (pool_ != VK_NULL_HANDLE) fn_.vkDestroyCommandPool(device_, pool_, nullptr);  // frees the buffer
    fence_ = VK_NULL_HANDLE;
    pool_ = VK_NULL_HANDLE;
    buffer_ = VK_NULL_HANDLE;
    device_ = VK_NULL_HANDLE;
}

// Waits without timeout and resets the fence for the next submit; on an error submitted_ stays
// true, so a later wait tries again.
Status Commands::wait() {
    if (!submitted_) return {};
    if (auto r = fn_.vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX); r != VK_SUCCESS) {
        return result_error(r);
    }
    if (auto r = fn_.vkResetFences(device_, 1, &fence_); r != VK_SUCCESS) return result_error(r);
    submitted_ = false;
    return {};
}

// Because it waits first, the one buffer is only reset after the GPU has finished the previous
// submission.
Status Commands::begin() {
    OMB_TRY(wait());
    if (auto r = fn_.vkResetCommandBuffer(buffer_, 0); r != VK_SUCCESS) return result_error(r);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (auto r = fn_.vkBeginCommandBuffer(buffer_, &begin); r != VK_SUCCESS) return result_error(r);
    return {};
}

// Must follow begin and the recording of commands. The fence is signaled on completion; submitted_
// is set only on success, so after a failed submit wait() returns at once.
Status Commands::submit(const Vulkan& vulkan, std::span<const VkSemaphoreSubmitInfo> waits,
                        std::span<const VkSemaphoreSubmitInfo> signals) {
    if (auto r = fn_.vkEndCommandBuffer(buffer_); r != VK_SUCCESS) return result_error(r);

    VkResult r;
    if (vulkan.synchronization2()) {
        VkCommandBufferSubmitInfo command{};
        command.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        command.commandBuffer = buffer_;
        VkSubmitInfo2 submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        submit.waitSemaphoreInfoCount = static_cast<std::uint32_t>(waits.size());
        submit.pWaitSemaphoreInfos = waits.data();
        submit.commandBufferInfoCount = 1;
        submit.pCommandBufferInfos = &command;
        submit.signalSemaphoreInfoCount = static_cast<std::uint32_t>(signals.size());
        submit.pSignalSemaphoreInfos = signals.data();
        // The lock is held only around the queue call itself.
        QueueLock lock(vulkan);
        r = fn_.vkQueueSubmit2(vulkan.queue(), 1, &submit, fence_);
    } else {
        // Without synchronization2 the same submission goes through vkQueueSubmit, the
        // semaphore values in a timeline submit info.
        std::vector<VkSemaphore> wait_semaphores, signal_semaphores;
        std::vector<std::uint64_t> wait_values, signal_values;
        std::vector<VkPipelineStageFlags> wait_stages;
        // Each wait keeps the same index in all three arrays; the vectors are locals of this
        // block, so they live until vkQueueSubmit returns.
        for (const auto& w : waits) {
            wait_semaphores.push_back(w.semaphore);
            wait_values.push_back(w.value);
            wait_stages.push_back(legacy_stages(w.stageMask));
        }
        for (const auto& s : signals) {
            signal_semaphores.push_back(s.semaphore);
            signal_values.push_back(s.value);
        }
        // Chained through pNext; for a binary semaphore in the same submission its value is
        // ignored.
        VkTimelineSemaphoreSubmitInfo values{};
        values.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
        values.waitSemaphoreValueCount = static_cast<std::uint32_t>(wait_values.size());
        values.pWaitSemaphoreValues = wait_values.data();
        values.signalSemaphoreValueCount = static_cast<std::uint32_t>(signal_values.size());
        values.pSignalSemaphoreValues = signal_values.data();
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.pNext = &values;
        submit.waitSemaphoreCount = static_cast<std::uint32_t>(wait_semaphores.size());
        submit.pWaitSemaphores = wait_semaphores.data();
        submit.pWaitDstStageMask = wait_stages.data();
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &buffer_;
        submit.signalSemaphoreCount = static_cast<std::uint32_t>(signal_semaphores.size());
        submit.pSignalSemaphores = signal_semaphores.data();
        QueueLock lock(vulkan);
        r = fn_.vkQueueSubmit(vulkan.queue(), 1, &submit, fence_);
    }
    if (r != VK_SUCCESS) return result_error(r).context("submitting GPU work");
    submitted_ = true;
    return {};
}

// Covers only the first mip level and array layer of the colour aspect; different source and
// destination families make it an ownership transfer, VK_QUEUE_FAMILY_IGNORED on both sides means
// none.
VkImageMemoryBarrier image_barrier(VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                                   VkAccessFlags src_access, VkAccessFlags dst_access, std::uint32_t src_family,
                                   std::uint32_t dst_family) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = old_layout;
    barrier.newLayout = new_layout;
    barrier.srcQueueFamilyIndex = src_family;
    barrier.dstQueueFamilyIndex = dst_family;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return barrier;
}

// The stage mask is in synchronization2 form; the legacy submit path converts it with
// legacy_stages.
VkSemaphoreSubmitInfo semaphore_submit(VkSemaphore semaphore, std::uint64_t value, VkPipelineStageFlags2 stages) {
    VkSemaphoreSubmitInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    info.semaphore = semaphore;
    info.value = value;
    info.stageMask = stages;
    return info;
}

// ---- descriptors ----

Result<VkDescriptorSetLayout> descriptor_set_layout(DeviceRef device, std::span<const VkDescriptorType> types,
                                                    VkShaderStageFlags stages) {
    // types[i] gets binding i with one descriptor and the same stages; write_descriptors numbers
    // bindings the same way, so both spans must list descriptors in the same order.
    std::vector<VkDescriptorSetLayoutBinding> bindings(types.size());
    for (std::uint32_t i = 0; i < bindings.size(); ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = types[i];
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = stages;
    }
    VkDescriptorSetLayoutCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    create.bindingCount = static_cast<std::uint32_t>(bindings.size());
    create.pBindings = bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (auto r = device.fn->vkCreateDescriptorSetLayout(device.device, &create, nullptr, &layout); r != VK_SUCCESS) {
        return result_error(r);
    }
    return layout;
}

// One filter for magnification and minification; clamping to the edge keeps samples near a border
// from wrapping to the opposite side.
Result<VkSampler> clamped_sampler(DeviceRef device, VkFilter filter) {
    VkSamplerCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    create.magFilter = filter;
    create.minFilter = filter;
    create.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    create.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    create.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    create.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkSampler sampler = VK_NULL_HANDLE;
    if (auto r = device.fn->vkCreateSampler(device.device, &create, nullptr, &sampler); r != VK_SUCCESS) {
        return result_error(r);
    }
    return sampler;
}

void write_descriptors(DeviceRef device, VkDescriptorSet set,
                       std::span<const std::pair<VkDescriptorType, VkDescriptorImageInfo>> descriptors) {
    // pImageInfo points into the caller's span, which only needs to live until
    // vkUpdateDescriptorSets returns.
    std::vector<VkWriteDescriptorSet> writes(descriptors.size());
    for (std::uint32_t i = 0; i < writes.size(); ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = descriptors[i].first;
        writes[i].pImageInfo = &descriptors[i].second;
    }
    device.fn->vkUpdateDescriptorSets(device.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0,
                                      nullptr);
}

// ---- shaders ----

Result<VkShaderModule> shader_module(DeviceRef device, std::span<const std::uint8_t> spirv) {
    // Copies into 32-bit words because the byte span need not be 4-aligned; bytes beyond the last
    // whole word are dropped, and an empty span gives a code size of zero.
    std::vector<std::uint32_t> words(spirv.size() / 4);
    // The machine is little-endian, as SPIR-V words in a file are.
    if (!words.empty()) std::memcpy(words.data(), spirv.data(), words.size() * 4);
    VkShaderModuleCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    create.codeSize = words.size() * 4;
    create.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (auto r = device.fn->vkCreateShaderModule(device.device, &create, nullptr, &module); r != VK_SUCCESS) {
        return result_error(r).context("loading a shader");
    }
    return module;
}

}  // namespace ombrafell_stream::vk::device
