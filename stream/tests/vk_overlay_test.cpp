
/*
 * Tests the overlay layers that draw images over the video. Each frame is rendered into an
 * off-screen Target built like the presenter's swap-chain pass, and its pixels are read back.
 * Target::create must run once before frames. Each frame records the layers' uploads, then the
 * pass that clears to the backdrop and draws the layers, then a copy into a mapped buffer. It
 * submits and waits, so at() reads a finished picture. pattern paints images whose pixels encode
 * their own position, so a check can tell which source pixel landed where. The tests cover
 * placement arithmetic, both anchors, blending, clipping to 1024 x 512, and when uploads and
 * hiding happen.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>

#include "stream/paint/canvas.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/vk/device.hpp"
#include "stream/vk/overlay.hpp"

namespace ombrafell_stream::vk::overlay {
namespace {

using Pixel = std::array<int, 4>;

// The colour the render pass clears to: opaque (64, 128, 192).
constexpr Pixel backdrop{64, 128, 192, 255};

// Success, or the error of a failed Vulkan call.
Status checked(VkResult result) {
    if (result != VK_SUCCESS) return device::result_error(result);
    return {};
}

// An off-screen stand-in for the presenter's swap-chain image: a B8G8R8A8 colour target with
// a render pass like the presenter's, read back after every frame.
class Target {
public:
    // Only stores sizes and references; no Vulkan object exists until create() is called.
    Target(const device::Vulkan& vulkan, std::uint32_t width, std::uint32_t height)
        : vulkan_(vulkan), fn_(vulkan.functions()), width_(width), height_(height) {}

    // Any OMB_TRY can return early and leave later handles as VK_NULL_HANDLE. The destructor still
    // destroys everything, because destroying or freeing a null handle is a no-op in Vulkan.
    Status create() {
        const VkDevice device = vulkan_.device();
        VkAttachmentDescription colour{};
        colour.format = VK_FORMAT_B8G8R8A8_UNORM;
        colour.samples = VK_SAMPLE_COUNT_1_BIT;
        // Clearing on load gives every frame the backdrop first, so the undefined initial layout
        // loses nothing that matters.
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        // The pass leaves the image ready for the copy in frame, so no separate layout transition
        // is recorded.
        colour.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        // During the subpass the single attachment, index 0, is in colour-attachment layout.
        VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &reference;
        // Into the pass as the presenter's; out of it to the read-back copy that follows.
        VkSubpassDependency dependencies[2]{};
        dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
        dependencies[0].dstSubpass = 0;
        dependencies[0].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dependencies[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dependencies[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        dependencies[1].srcSubpass = 0;
        dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
        dependencies[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dependencies[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        // The outgoing dependency orders the pass's colour writes before the transfer read of the
        // copy.
        dependencies[1].dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
        dependencies[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        VkRenderPassCreateInfo pass{};
        pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        pass.attachmentCount = 1;
        pass.pAttachments = &colour;
        pass.subpassCount = 1;
        pass.pSubpasses = &subpass;
        pass.dependencyCount = 2;
        pass.pDependencies = dependencies;
        OMB_TRY(checked(fn_.vkCreateRenderPass(device, &pass, nullptr, &render_pass_)));

        VkImageCreateInfo image{};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image.imageType = VK_IMAGE_TYPE_2D;
        image.format = VK_FORMAT_B8G8R8A8_UNORM;
        image.extent = {width_, height_, 1};
        image.mipLevels = 1;
        image.arrayLayers = 1;
        image.samples = VK_SAMPLE_COUNT_1_BIT;
        // Optimal tiling cannot be read by the host directly, hence the separate read-back buffer.
        image.tiling = VK_IMAGE_TILING_OPTIMAL;
        image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        OMB_TRY(checked(fn_.vkCreateImage(device, &image, nullptr, &image_)));
        VkMemoryRequirements needs{};
        fn_.vkGetImageMemoryRequirements(device, image_, &needs);
        OMB_TRY(allocate(needs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, image_memory_));
        OMB_TRY(checked(fn_.vkBindImageMemory(device, image_, image_memory_, 0)));
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = image_;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = VK_FORMAT_B8G8R8A8_UNORM;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        OMB_TRY(checked(fn_.vkCreateImageView(device, &view, nullptr, &view_)));
        VkFramebufferCreateInfo framebuffer{};
        framebuffer.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        framebuffer.renderPass = render_pass_;
        framebuffer.attachmentCount = 1;
        framebuffer.pAttachments = &view_;
        framebuffer.width = width_;
        framebuffer.height = height_;
        framebuffer.layers = 1;
        OMB_TRY(checked(fn_.vkCreateFramebuffer(device, &framebuffer, nullptr, &framebuffer_)));

        VkBufferCreateInfo buffer{};
        buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // Four bytes per B8G8R8A8 pixel, tightly packed, computed in 64 bits; for example, 2560 x
        // 120 gives 1,228,800 bytes.
        buffer.size = VkDeviceSize{width_} * height_ * 4;
        buffer.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        OMB_TRY(checked(fn_.vkCreateBuffer(device, &buffer, nullptr, &readback_)));
        fn_.vkGetBufferMemoryRequirements(device, readback_, &needs);
        // Coherent host memory lets at() read the copy after the wait without an invalidate.
        OMB_TRY(allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                         readback_memory_));
        OMB_TRY(checked(fn_.vkBindBufferMemory(device, readback_, readback_memory_, 0)));
        void* mapped = nullptr;
        OMB_TRY(checked(fn_.vkMapMemory(device, readback_memory_, 0, VK_WHOLE_SIZE, 0, &mapped)));
        // The mapping stays for the Target's whole lifetime; the destructor unmaps it only if it
        // was set.
        mapped_ = static_cast<const std::uint8_t*>(mapped);
        // The command helper is created last, so frame() only runs on a fully built target.
        commands_ = OMB_TRY(device::Commands::create(vulkan_));
        return {};
    }

    // The command helper goes first, then each object is destroyed before what it refers to: the
    // framebuffer before the view, the view before the image, and the image before its memory.
    ~Target() {
        const VkDevice device = vulkan_.device();
        commands_.reset();
        if (mapped_) fn_.vkUnmapMemory(device, readback_memory_);
        fn_.vkDestroyBuffer(device, readback_, nullptr);
        fn_.vkFreeMemory(device, readback_memory_, nullptr);
        fn_.vkDestroyFramebuffer(device, framebuffer_, nullptr);
        fn_.vkDestroyImageView(device, view_, nullptr);
        fn_.vkDestroyImage(device, image_, nullptr);
        fn_.vkFreeMemory(device, image_memory_, nullptr);
        fn_.vkDestroyRenderPass(device, render_pass_, nullptr);
    }

    // Overlays are created against this pass so their pipelines match the target.
    VkRenderPass render_pass() const { return render_pass_; }

    // One frame as the presenter records it: the uploads, then the render pass with the
    // layers drawn over the cleared picture; waits for it and reads the picture back.
    Status frame(std::initializer_list<Overlay*> layers, const geometry::Rect& video) {
        // Waits for any previous frame's submission before the buffer is re-recorded.
        OMB_TRY(commands_->begin());
        const VkCommandBuffer cb = commands_->buffer();
        // All uploads are recorded before the pass begins.
        for (Overlay* layer : layers) layer->record_upload(cb);
        VkClearValue clear{};
        // Clear values are given as RGBA floats whatever the attachment's byte order; 64 becomes
        // 64/255 and so on.
        clear.color = {{backdrop[0] / 255.0f, backdrop[1] / 255.0f, backdrop[2] / 255.0f, 1.0f}};
        VkRenderPassBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        begin.renderPass = render_pass_;
        begin.framebuffer = framebuffer_;
        begin.renderArea = {{0, 0}, {width_, height_}};
        begin.clearValueCount = 1;
        begin.pClearValues = &clear;
        fn_.vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        // Layers draw in list order, so a later layer lands over an earlier one where they
        // overlap.
        for (Overlay* layer : layers) layer->record_draw(cb, width_, height_, video);
        fn_.vkCmdEndRenderPass(cb);
        // Zero row length and image height mean tightly packed rows, matching the offsets at()
        // computes.
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {width_, height_, 1};
        fn_.vkCmdCopyImageToBuffer(cb, image_, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback_, 1, &copy);
        // Makes the copy's writes visible to host reads once the wait returns.
        VkMemoryBarrier host{};
        host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        fn_.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0,
                                 nullptr, 0, nullptr);
        OMB_TRY(commands_->submit(vulkan_, {}, {}));
        // The result is the wait's status, so a frame counts as drawn only when the GPU has
        // finished it.
        return commands_->wait();
    }

    // A pixel of the last frame as R, G, B, A.
    Pixel at(std::uint32_t x, std::uint32_t y) const {
        // The byte offset is (y * width + x) * 4, computed in size_t; for example, (2, 1) on a
        // 200-wide target is byte 808.
        const std::uint8_t* p = mapped_ + (std::size_t{y} * width_ + x) * 4;
        // Memory holds B, G, R, A, so bytes 2 and 0 are swapped to give R, G, B, A.
        return {p[2], p[1], p[0], p[3]};
    }

private:
    // Fails with an error when no allowed memory type has the flags; otherwise allocates
    // needs.size bytes into the given handle.
    Status allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags flags, VkDeviceMemory& memory) {
        const auto type = vulkan_.memory_type(needs.memoryTypeBits, flags);
        if (!type) return Error("no memory type for the test target");
        VkMemoryAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        info.allocationSize = needs.size;
        info.memoryTypeIndex = *type;
        OMB_TRY(checked(fn_.vkAllocateMemory(vulkan_.device(), &info, nullptr, &memory)));
        return {};
    }

    const device::Vulkan& vulkan_;
    const DeviceFunctions& fn_;
    std::uint32_t width_, height_;
    VkRenderPass render_pass_ = VK_NULL_HANDLE;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory image_memory_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
    VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
    VkBuffer readback_ = VK_NULL_HANDLE;
    VkDeviceMemory readback_memory_ = VK_NULL_HANDLE;
    // Null until create maps the read-back memory.
    const std::uint8_t* mapped_ = nullptr;
    // Empty until create succeeds; reset first on destruction.
    std::optional<device::Commands> commands_;
};

// An image whose every pixel tells where it is: R the column, G the row (both modulo 256),
// B 0x5A and A 255; the pixel (1, 0) is half transparent.
paint::Canvas pattern(std::uint32_t width, std::uint32_t height, std::uint32_t blue = 0x5A) {
    paint::Canvas canvas(width, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Only (1, 0) gets alpha 0x80, so a single pixel exercises blending.
            const paint::Colour alpha = (x == 1 && y == 0) ? 0x80 : 0xFF;
            // The packed colour is alpha, then blue, then the row, then the column in the lowest
            // byte. For example, (3, 2) with blue 0x5A gives 0xFF5A0203.
            canvas.blend(x, y, (alpha << 24) | (blue << 16) | ((y & 0xFF) << 8) | (x & 0xFF), 1.0f);
        }
    }
    return canvas;
}

// The expected RGBA for any opaque pattern pixel; it does not apply to the half-transparent (1,
// 0).
Pixel pattern_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t blue = 0x5A) {
    return {static_cast<int>(x & 0xFF), static_cast<int>(y & 0xFF), static_cast<int>(blue), 255};
}

// Allows a difference of one per channel, to absorb rounding in blending and in the unorm
// conversion. On failure it prints both pixels.
testing::AssertionResult near(const Pixel& actual, const Pixel& expected) {
    for (int c = 0; c < 4; ++c) {
        if (std::abs(actual[c] - expected[c]) > 1) {
            return testing::AssertionFailure() << "(" << actual[0] << ", " << actual[1] << ", " << actual[2] << ", "
                                               << actual[3] << ") instead of (" << expected[0] << ", " << expected[1]
                                               << ", " << expected[2] << ", " << expected[3] << ")";
        }
    }
    return testing::AssertionSuccess();
}

class OverlayLayer : public ombrafell_test::VulkanTest {
protected:
    // Each test gets its own device; ASSERT_TRUE inside SetUp stops the test if creation fails.
    void SetUp() override {
        VulkanTest::SetUp();
        auto created = device::Vulkan::create(std::nullopt, {}, {});
        ASSERT_TRUE(created) << created.error().to_string();
        vulkan = created.take();
        ombrafell_test::keep_graphics_driver_loaded();
    }
    void TearDown() override {
        // The device is released before the base fixture tears down.
        vulkan.reset();
        VulkanTest::TearDown();
    }

    // Records a failed create but still returns the target, so the test's own checks report what
    // follows.
    std::unique_ptr<Target> target(std::uint32_t width, std::uint32_t height) {
        auto t = std::make_unique<Target>(*vulkan, width, height);
        auto made = t->create();
        EXPECT_TRUE(made) << made.error().to_string();
        return t;
    }
    // Returns null on failure, which is why tests assert on the pointers before drawing.
    std::unique_ptr<Overlay> layer(const Target& t, Anchor anchor) {
        auto made = Overlay::create(*vulkan, t.render_pass(), anchor);
        EXPECT_TRUE(made) << made.error().to_string();
        return made ? made.take() : nullptr;
    }

    std::unique_ptr<device::Vulkan> vulkan;
};

// place gives corners in normalised device coordinates, pixel * 2 / size - 1, ordered left, top,
// right, bottom. Scale is the image's share of the 1024 x 512 layer image. The anchor's margin
// applies to both x and y inside the video rectangle.
TEST(OverlayPlacement, AnchorsAgainstTheVideoRectangle) {
    // Left: 12 pixels inside the top-left corner of a video at (320, 0).
    Placement left = place({false, 12}, 100, 50, 2560, 1080, {320, 0, 1920, 1080});
    // The left edge is 320 + 12 = 332, and the right edge is 332 + 100 = 432.
    EXPECT_FLOAT_EQ(left.corners[0], 332.0f / 2560 * 2 - 1);
    EXPECT_FLOAT_EQ(left.corners[1], 12.0f / 1080 * 2 - 1);
    EXPECT_FLOAT_EQ(left.corners[2], 432.0f / 2560 * 2 - 1);
    EXPECT_FLOAT_EQ(left.corners[3], 62.0f / 1080 * 2 - 1);
    EXPECT_FLOAT_EQ(left.scale[0], 100.0f / 1024);
    EXPECT_FLOAT_EQ(left.scale[1], 50.0f / 512);
    // Right: a 218 x 44 button ends 16 pixels inside the right edge, so its left edge is at
    // 320 + 1920 - 16 - 218 = 2006.
    Placement right = place({true, 16}, 218, 44, 2560, 1080, {320, 0, 1920, 1080});
    EXPECT_FLOAT_EQ(right.corners[0], 2006.0f / 2560 * 2 - 1);
    EXPECT_FLOAT_EQ(right.corners[2], 2224.0f / 2560 * 2 - 1);
    EXPECT_FLOAT_EQ(right.corners[1], 16.0f / 1080 * 2 - 1);
}

// The video starts at (320, 8). Statistics go to (320 + 12, 8 + 12) = (332, 20). The button goes
// to x = 320 + 1920 - 16 - 218 = 2006, y = 8 + 16 = 24.
TEST_F(OverlayLayer, DrawsAtNaturalSizeAtBothAnchorsBlendedOverTheVideo) {
    auto t = target(2560, 120);
    const geometry::Rect video{320, 8, 1920, 100};
    auto stats = layer(*t, {false, 12});
    auto button = layer(*t, {true, 16});
    ASSERT_TRUE(stats && button);
    EXPECT_FALSE(stats->visible()) << "hidden until the first image";

    stats->set_image(pattern(40, 20));
    button->set_image(pattern(218, 44, 0xA5));
    ASSERT_TRUE(t->frame({stats.get(), button.get()}, video));

    // Statistics: from (332, 20), 40 x 20.
    EXPECT_TRUE(near(t->at(332, 20), pattern_pixel(0, 0)));
    EXPECT_TRUE(near(t->at(332 + 39, 20 + 19), pattern_pixel(39, 19)));
    // One pixel beyond each edge must still be the backdrop, so the layer is drawn at exactly its
    // natural size.
    EXPECT_TRUE(near(t->at(331, 20), backdrop));
    EXPECT_TRUE(near(t->at(332, 19), backdrop));
    EXPECT_TRUE(near(t->at(332 + 40, 20), backdrop));
    EXPECT_TRUE(near(t->at(332, 20 + 20), backdrop));
    // The half-transparent pixel: colour blended by its alpha, the video's alpha kept.
    EXPECT_TRUE(near(t->at(333, 20), {(1 * 128 + 64 * 127) / 255, (0 + 128 * 127) / 255,
                                      (0x5A * 128 + 192 * 127) / 255, 255}));
    // End button: from (2006, 24), 218 x 44.
    EXPECT_TRUE(near(t->at(2006, 24), pattern_pixel(0, 0, 0xA5)));
    EXPECT_TRUE(near(t->at(2006 + 217, 24 + 43), pattern_pixel(217, 43, 0xA5)));
    EXPECT_TRUE(near(t->at(2005, 30), backdrop));
    EXPECT_TRUE(near(t->at(2006 + 218, 30), backdrop));
    // Row 68 is the first row below the button.
    EXPECT_TRUE(near(t->at(2100, 24 + 44), backdrop));
}

// A layer shows at most 1024 x 512 pixels; anything beyond that is cut off at the right and
// bottom.
TEST_F(OverlayLayer, CutsImagesLargerThanItsImageAtTheRightAndBottom) {
    auto t = target(1100, 600);
    const geometry::Rect video{0, 0, 1100, 600};
    auto stats = layer(*t, {false, 12});
    ASSERT_TRUE(stats);
    stats->set_image(pattern(1500, 40));
    ASSERT_TRUE(t->frame({stats.get()}, video));
    EXPECT_EQ(stats->shown_width(), 1024u);
    EXPECT_EQ(stats->shown_height(), 40u);
    EXPECT_TRUE(near(t->at(12 + 1023, 12 + 39), pattern_pixel(1023, 39)));
    // Column 1036 is the first column past the shown 1024.
    EXPECT_TRUE(near(t->at(12 + 1024, 12 + 10), backdrop));

    stats->set_image(pattern(30, 700));
    ASSERT_TRUE(t->frame({stats.get()}, video));
    EXPECT_EQ(stats->shown_height(), 512u);
    EXPECT_TRUE(near(t->at(12 + 29, 12 + 511), pattern_pixel(29, 511)));
    EXPECT_TRUE(near(t->at(12 + 29, 12 + 512), backdrop));
    // Column 42 is past the 30-wide image, so it must be the backdrop.
    EXPECT_TRUE(near(t->at(12 + 30, 12 + 5), backdrop)) << "nothing of the wider image before it is left";
}

TEST_F(OverlayLayer, UploadsOnlyWhatIsPendingAndKeepsShowingIt) {
    auto t = target(200, 100);
    const geometry::Rect video{0, 0, 200, 100};
    auto stats = layer(*t, {false, 12});
    ASSERT_TRUE(stats);

    // With no image set, a frame neither uploads nor draws.
    ASSERT_TRUE(t->frame({stats.get()}, video));
    EXPECT_EQ(stats->uploads(), 0u);
    EXPECT_TRUE(near(t->at(12, 12), backdrop));

    stats->set_image(pattern(20, 10, 0x11));
    stats->set_image(pattern(20, 10, 0x22));  // replaces the first before it was uploaded
    ASSERT_TRUE(t->frame({stats.get()}, video));
    // Only the latest pending image was uploaded, and only once.
    EXPECT_EQ(stats->uploads(), 1u);
    EXPECT_TRUE(near(t->at(12, 12), pattern_pixel(0, 0, 0x22)));

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t->frame({stats.get()}, video));
    EXPECT_EQ(stats->uploads(), 1u) << "nothing new was pending";
    EXPECT_TRUE(near(t->at(12, 12), pattern_pixel(0, 0, 0x22))) << "the image stays on screen";

    // Hiding needs no upload; the layer simply stops drawing.
    stats->set_hidden();
    ASSERT_TRUE(t->frame({stats.get()}, video));
    EXPECT_FALSE(stats->visible());
    EXPECT_TRUE(near(t->at(12, 12), backdrop));

    // A hide followed by a new image before the next frame shows the new image.
    stats->set_hidden();
    stats->set_image(pattern(20, 10, 0x33));
    ASSERT_TRUE(t->frame({stats.get()}, video));
    // The later image overrides the pending hide and counts as the second upload.
    EXPECT_EQ(stats->uploads(), 2u);
    EXPECT_TRUE(near(t->at(12, 12), pattern_pixel(0, 0, 0x33)));

    // An image of no width hides the layer.
    stats->set_image(paint::Canvas(0, 10));
    ASSERT_TRUE(t->frame({stats.get()}, video));
    EXPECT_FALSE(stats->visible());
    // The empty image hides the layer without uploading anything.
    EXPECT_EQ(stats->uploads(), 2u);
    EXPECT_TRUE(near(t->at(12, 12), backdrop));
}

}  // namespace
}  // namespace ombrafell_stream::vk::overlay
