/*
 * Tests the Vulkan device layer in two tiers. Pure helpers need no GPU: codec lists derived from
 * extension names, adapter ids from ID properties, adapter lookup, and device option strings.
 * Tests on the VulkanTest fixture use a real driver: listing physical devices, creating the shared
 * device at index 0, recording and submitting through Commands, and building shader modules. The
 * last tests check that the validation log the fixture relies on really reports errors, and that
 * validation_errors keeps only error entries.
 */
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "stream/tests/support/process.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/vk/device.hpp"
#include "stream/vk/shaders.hpp"

// Makes the embedded fill_comp_spv bytes available as shaders::fill_comp_spv, which the shader
// module test copies.
OMBRAFELL_SHADER(fill_comp_spv)

namespace {

using namespace ombrafell_stream;
using namespace ombrafell_stream::vk::device;
using codec::Codec;
using Codecs = std::vector<Codec>;

// A codec is listed only when its direction's queue extension is present, and output order is
// fixed whatever the input order. For example, encode av1, h265, queue, h264 gives h264, hevc,
// av1.
TEST(VideoCodecs, FollowTheQueueExtensionAndKeepCodecOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> extensions;
        Codecs decode;
        Codecs encode;
    };
    // Each row gives the extension list and the expected decode and encode lists; the name labels
    // a failing row.
    const Case cases[] = {
        {"no extensions", {}, {}, {}},
        {"a codec without its queue", {"VK_KHR_video_decode_h264", "VK_KHR_video_encode_h265"}, {}, {}},
        {"encode codecs in reverse driver order",
         {"VK_KHR_video_encode_av1", "VK_KHR_video_encode_h265", "VK_KHR_video_encode_queue",
          "VK_KHR_video_encode_h264"},
         {},
         {Codec::h264, Codec::hevc, Codec::av1}},
        {"decode av1 and h264 only",
         {"VK_KHR_video_decode_av1", "VK_KHR_video_decode_queue", "VK_KHR_video_decode_h264"},
         {Codec::h264, Codec::av1},
         {}},
        {"names match whole and case-sensitively",
         {"VK_KHR_video_decode_queue", "vk_khr_video_decode_h264", "VK_KHR_video_decode_h265_x",
          "VK_KHR_video_decode_h26"},
         {},
         {}},
        {"the queue gates only its own direction",
         {"VK_KHR_video_decode_queue", "VK_KHR_video_decode_h265", "VK_KHR_video_encode_h264"},
         {Codec::hevc},
         {}},
    };
    // Each case runs independently; the row name goes into the failure message so the failing case
    // can be identified.
    for (const auto& c : cases) {
        auto codecs = video_codecs(c.extensions);
        EXPECT_EQ(codecs.decode, c.decode) << c.what;
        EXPECT_EQ(codecs.encode, c.encode) << c.what;
    }
}

// adapter_id prefers the LUID when deviceLUIDValid is set and otherwise falls back to the first
// eight UUID bytes; the first expectation covers value-initialised properties.
TEST(AdapterId, LuidFirstThenUuidAndNeverAZeroUuid) {
    VkPhysicalDeviceIDProperties ids{};
    EXPECT_FALSE(adapter_id(ids)) << "no LUID and an all-zero UUID give no adapter id";

    // The UUID becomes 0xA0 to 0xAF, so the fallback id is its first VK_LUID_SIZE bytes, 0xA0 to
    // 0xA7.
    for (std::uint32_t i = 0; i < VK_UUID_SIZE; ++i) ids.deviceUUID[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(adapter_id(ids), (Luid{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));

    // The LUID now holds 1 to 8, but deviceLUIDValid is still false from the value-initialisation,
    // so the UUID still wins.
    for (std::uint32_t i = 0; i < VK_LUID_SIZE; ++i) ids.deviceLUID[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(adapter_id(ids), (Luid{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7})) << "an invalid LUID is ignored";
    ids.deviceLUIDValid = VK_TRUE;
    EXPECT_EQ(adapter_id(ids), (Luid{1, 2, 3, 4, 5, 6, 7, 8}));
}

// find_adapter returns a pointer into the list for the first device whose luid equals the
// requested id; devices with no luid never match.
TEST(AdapterId, DevicesWithoutOneAreNeverMatched) {
    const Luid zero{};
    const Luid a{1, 0, 0, 0, 0, 0, 0, 0};
    std::vector<PhysicalDeviceInfo> devices(3);
    devices[0].index = 0;  // no adapter id
    devices[1].index = 1;
    devices[1].luid = a;
    devices[2].index = 2;
    devices[2].luid = a;
    // Device 0 has no luid, so even a zero id finds nothing rather than matching it.
    EXPECT_EQ(find_adapter(devices, zero), nullptr);
    ASSERT_NE(find_adapter(devices, a), nullptr);
    EXPECT_EQ(find_adapter(devices, a)->index, 1u) << "the first match wins";
    EXPECT_EQ(find_adapter({}, a), nullptr);
}

// device_options joins instance and device extension lists with '+' under their own keys, omits
// the key for an empty list, and fails on a name with an embedded NUL.
TEST(DeviceOptions, JoinEachListAndSetNothingForAnEmptyOne) {
    using Options = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(device_options({}, {}).value(), Options{});
    EXPECT_EQ(device_options({"VK_KHR_surface", "VK_KHR_xcb_surface"}, {}).value(),
              (Options{{"instance_extensions", "VK_KHR_surface+VK_KHR_xcb_surface"}}));
    EXPECT_EQ(device_options({}, {"VK_KHR_swapchain"}).value(), (Options{{"device_extensions", "VK_KHR_swapchain"}}));
    // The explicit length of 8 keeps the embedded NUL and the 'x' after it in the string.
    EXPECT_FALSE(device_options({}, {std::string("VK_KHR\0x", 8)}));
}

class VulkanDevice : public ombrafell_test::VulkanTest {};

// physical_devices must number devices by their position, put llvmpipe first with an adapter id,
// and give the same listing on a second call.
TEST_F(VulkanDevice, ListsLavapipeWithItsAdapterIdAndSoftwareCodecs) {
    auto first = physical_devices();
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_FALSE(first->empty());
    for (std::uint32_t i = 0; i < first->size(); ++i) EXPECT_EQ((*first)[i].index, i);
    const auto& lavapipe = first->front();
    EXPECT_NE(lavapipe.name.find("llvmpipe"), std::string::npos) << lavapipe.name;
    EXPECT_TRUE(lavapipe.luid.has_value());
    // No Vulkan video queue here: FFmpeg's software codecs stand in.
    EXPECT_EQ(lavapipe.decode, (Codecs{Codec::h264, Codec::hevc, Codec::av1}));
    EXPECT_EQ(lavapipe.encode, (Codecs{Codec::h264, Codec::hevc}));

    // A second listing must match the first in order, name and luid, so an index taken from one
    // listing stays valid for a later create.
    auto second = physical_devices();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), first->size());
    for (std::size_t i = 0; i < first->size(); ++i) {
        EXPECT_EQ((*second)[i].index, (*first)[i].index);
        EXPECT_EQ((*second)[i].name, (*first)[i].name);
        EXPECT_EQ((*second)[i].luid, (*first)[i].luid);
    }
}

// Vulkan::create(0, ...) must open the device listed at index 0, with a queue and a hardware
// device context.
TEST_F(VulkanDevice, CreatesTheSharedDeviceOnTheListedIndex) {
    auto devices = physical_devices();
    ASSERT_TRUE(devices && !devices->empty());
    auto vulkan = Vulkan::create(0, {}, {});
    ASSERT_TRUE(vulkan) << vulkan.error().to_string();
    const auto& v = **vulkan;
    EXPECT_EQ(v.name(), devices->front().name);
    EXPECT_NE(v.queue(), VK_NULL_HANDLE);
    EXPECT_NE(v.hw_device(), nullptr);

    // A mask of ~0u allows every memory type, so this finds any host-visible, coherent type.
    auto host = v.memory_type(~0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    ASSERT_TRUE(host);
    // A mask with only the found type's bit and a subset of its flags must return the same index.
    EXPECT_EQ(v.memory_type(1u << *host, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT), host);
    EXPECT_FALSE(v.memory_type(0, 0)) << "an empty mask allows no type";
    // The test expects no type on this device to combine protected with host-visible, so the
    // lookup must fail.
    EXPECT_FALSE(v.memory_type(~0u, VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT));
}

// Index 4000 is past the device list, and the error must carry both the FFmpeg prefix and the
// driver hint.
TEST_F(VulkanDevice, AnIndexBeyondTheListFailsWithTheDriverHint) {
    auto vulkan = Vulkan::create(4000, {}, {});
    ASSERT_FALSE(vulkan);
    auto text = vulkan.error().to_string();
    // rfind with position 0 checks only that the text starts with the prefix.
    EXPECT_EQ(text.rfind("FFmpeg could not create a Vulkan device (", 0), 0u) << text;
    EXPECT_NE(text.find("); is the graphics driver up to date?"), std::string::npos) << text;
}

// A host-visible buffer on the shared device, for checking what the GPU wrote.
struct MappedBuffer {
    // Held by reference, so the Vulkan object must outlive the buffer.
    const Vulkan& vulkan;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // The host mapping of the whole allocation; it stays mapped until destruction.
    void* data = nullptr;

    // Transfer-destination usage allows vkCmdFillBuffer to write the buffer. Host-coherent memory
    // lets the CPU read GPU writes after a wait without a flush. The zero fill means a fill that
    // never ran cannot pass a check.
    MappedBuffer(const Vulkan& v, VkDeviceSize size) : vulkan(v) {
        const auto& fn = v.functions();
        VkBufferCreateInfo create{};
        create.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        create.size = size;
        create.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        EXPECT_EQ(fn.vkCreateBuffer(v.device(), &create, nullptr, &buffer), VK_SUCCESS);
        VkMemoryRequirements needs{};
        fn.vkGetBufferMemoryRequirements(v.device(), buffer, &needs);
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = needs.size;
        allocate.memoryTypeIndex =
            v.memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
                .value();
        EXPECT_EQ(fn.vkAllocateMemory(v.device(), &allocate, nullptr, &memory), VK_SUCCESS);
        EXPECT_EQ(fn.vkBindBufferMemory(v.device(), buffer, memory, 0), VK_SUCCESS);
        EXPECT_EQ(fn.vkMapMemory(v.device(), memory, 0, VK_WHOLE_SIZE, 0, &data), VK_SUCCESS);
        std::memset(data, 0, size);
    }
    // The mapping is released first, and the buffer is destroyed before the memory bound to it is
    // freed.
    ~MappedBuffer() {
        const auto& fn = vulkan.functions();
        fn.vkUnmapMemory(vulkan.device(), memory);
        fn.vkDestroyBuffer(vulkan.device(), buffer, nullptr);
        fn.vkFreeMemory(vulkan.device(), memory, nullptr);
    }
};

// Creates a timeline semaphore whose counter starts at 0, since initialValue is value-initialised;
// the caller destroys it.
VkSemaphore timeline(const Vulkan& v) {
    VkSemaphoreTypeCreateInfo type{};
    type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    create.pNext = &type;
    VkSemaphore s = VK_NULL_HANDLE;
    EXPECT_EQ(v.functions().vkCreateSemaphore(v.device(), &create, nullptr, &s), VK_SUCCESS);
    return s;
}

// Commands::begin must block only when an earlier submission is still pending, and then clear the
// submitted state.
TEST_F(VulkanDevice, BeginWaitsOnlyForAPendingSubmission) {
    auto vulkan = Vulkan::create(0, {}, {});
    ASSERT_TRUE(vulkan) << vulkan.error().to_string();
    const auto& v = **vulkan;
    const auto& fn = v.functions();
    MappedBuffer out(v, 4096);
    VkSemaphore gate = timeline(v);

    auto commands = Commands::create(v);
    ASSERT_TRUE(commands) << commands.error().to_string();
    // Twice without a submission: nothing is pending, nothing is waited for.
    ASSERT_TRUE(commands->begin());
    ASSERT_TRUE(commands->begin());
    // Neither begin left anything pending, so the buffer is still unsubmitted.
    EXPECT_FALSE(commands->submitted());

    // 4096 bytes are 1024 words, each set to 0x5A5A5A5A.
    fn.vkCmdFillBuffer(commands->buffer(), out.buffer, 0, 4096, 0x5A5A5A5Au);
    // The submission waits at the transfer stage for value 1, which nothing has signalled yet, so
    // the fill stays blocked until the opener thread runs.
    VkSemaphoreSubmitInfo wait{};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    wait.semaphore = gate;
    wait.value = 1;
    wait.stageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    // The copy keeps sType and the semaphore; once all commands finish, the submission raises the
    // counter to 2.
    VkSemaphoreSubmitInfo signal = wait;
    signal.value = 2;
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ASSERT_TRUE(commands->submit(v, {&wait, 1}, {&signal, 1}));
    EXPECT_TRUE(commands->submitted());

    // The GPU cannot start before the gate opens, so the next begin must wait for it.
    std::atomic<bool> opened{false};
    // opened is set before the signal, so a begin that truly waited for the GPU can only return
    // after opened is true.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        opened = true;
        VkSemaphoreSignalInfo open{};
        open.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
        open.semaphore = gate;
        open.value = 1;
        fn.vkSignalSemaphore(v.device(), &open);
    });
    auto begun = commands->begin();
    EXPECT_TRUE(opened.load()) << "begin returned before the submission could finish";
    opener.join();
    ASSERT_TRUE(begun) << begun.error().to_string();
    EXPECT_FALSE(commands->submitted());
    // Word 1023 is the last of the 4096-byte buffer, so the whole fill ran.
    EXPECT_EQ(static_cast<const std::uint32_t*>(out.data)[1023], 0x5A5A5A5Au);
    // The submission's own signal follows: the fence that begin waits for may be signalled
    // just before the semaphore's new value shows (lavapipe does so now and then).
    const std::uint64_t signalled = 2;
    VkSemaphoreWaitInfo until{};
    until.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    until.semaphoreCount = 1;
    until.pSemaphores = &gate;
    until.pValues = &signalled;
    // The timeout is in nanoseconds: 10 seconds.
    EXPECT_EQ(fn.vkWaitSemaphores(v.device(), &until, 10'000'000'000ull), VK_SUCCESS);
    std::uint64_t value = 0;
    fn.vkGetSemaphoreCounterValue(v.device(), gate, &value);
    EXPECT_EQ(value, 2u);

    // Submitting again and waiting explicitly; a second wait returns at once.
    fn.vkCmdFillBuffer(commands->buffer(), out.buffer, 0, 4096, 7u);
    // Empty spans mean the submission neither waits on nor signals any semaphore.
    ASSERT_TRUE(commands->submit(v, {}, {}));
    ASSERT_TRUE(commands->wait());
    EXPECT_EQ(static_cast<const std::uint32_t*>(out.data)[0], 7u);
    // Nothing is pending after the first wait, so a second wait must still succeed.
    EXPECT_TRUE(commands->wait());
    fn.vkDestroySemaphore(v.device(), gate, nullptr);
}

// shader_module must accept byte lengths that are not a multiple of four by passing on only the
// whole words.
TEST_F(VulkanDevice, ShaderModulesDropATrailingPartialWord) {
    auto vulkan = Vulkan::create(0, {}, {});
    ASSERT_TRUE(vulkan) << vulkan.error().to_string();
    const auto& v = **vulkan;
    std::vector<std::uint8_t> spirv(std::begin(shaders::fill_comp_spv), std::end(shaders::fill_comp_spv));
    ASSERT_EQ(spirv.size() % 4, 0u);
    ASSERT_EQ(spirv[0], 0x03) << "SPIR-V magic, little-endian";
    // The validation layer checks the code it is given: a partial word passed on would be an
    // invalid module and an error in the log.
    for (std::size_t extra = 0; extra < 4; ++extra) {
        // Each iteration starts from an untouched copy and appends 0 to 3 filler bytes.
        auto bytes = spirv;
        bytes.resize(spirv.size() + extra, 0xEE);
        auto module = shader_module(v.device_ref(), bytes);
        ASSERT_TRUE(module) << extra << ": " << module.error().to_string();
        // Each module is destroyed at once so nothing leaks between iterations.
        v.functions().vkDestroyShaderModule(v.device(), *module, nullptr);
    }
}

}  // namespace

namespace {

// The fixture's check is only as good as the layer's log: an invalid call must show up in it.
TEST(ValidationLayer, AnInvalidCallIsReportedAsAnError) {
    // The validation log goes into a temporary directory owned by this test.
    ombrafell_test::TempDir dir;
    const std::string log = dir.path() + "/validation.log";
    // The environment is set before the device is created, so the layer loads for this device; the
    // third argument 1 overwrites earlier values.
    for (const auto& [key, value] : ombrafell_test::validation_env(log)) ::setenv(key.c_str(), value.c_str(), 1);
    {
        // The inner scope destroys the device before the log is read.
        auto vulkan = Vulkan::create(0, {}, {});
        ASSERT_TRUE(vulkan) << vulkan.error().to_string();
        const auto& v = **vulkan;
        VkBufferCreateInfo create{};
        create.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        create.size = 0;  // not allowed
        create.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        // Whether the driver accepts the zero size or not, the call has already been validated; a
        // buffer that was created is destroyed.
        if (v.functions().vkCreateBuffer(v.device(), &create, nullptr, &buffer) == VK_SUCCESS) {
            v.functions().vkDestroyBuffer(v.device(), buffer, nullptr);
        }
    }
    ::unsetenv("VK_INSTANCE_LAYERS");
    auto errors = ombrafell_test::validation_errors(ombrafell_test::read_file(log));
    EXPECT_NE(errors.find("VkBufferCreateInfo-size"), std::string::npos) << errors;
}

// validation_errors keeps each ERROR entry with its indented continuation lines and drops warnings
// with theirs; an empty log gives an empty result.
TEST(ValidationLayer, OnlyErrorsCount) {
    const std::string log =
        "VUID-A(WARNING / SPEC): msgNum: 1 - Validation Warning: [ VUID-A ] careful\n"
        "    Objects: 1\n"
        "VUID-B(ERROR / SPEC): msgNum: 2 - Validation Error: [ VUID-B ] wrong\n"
        "    Objects: 1\n"
        "        [0] 0x1, type: 3, name: NULL\n"
        "UNASSIGNED-C(WARNING / SPEC): msgNum: 3 - Validation Warning: [ C ] fine\n";
    EXPECT_EQ(ombrafell_test::validation_errors(log),
              "VUID-B(ERROR / SPEC): msgNum: 2 - Validation Error: [ VUID-B ] wrong\n"
              "    Objects: 1\n"
              "        [0] 0x1, type: 3, name: NULL\n");
    EXPECT_EQ(ombrafell_test::validation_errors(""), "");
}

}  // namespace
