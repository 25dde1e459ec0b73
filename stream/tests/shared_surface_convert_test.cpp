// The shared surface and the NV12 conversion on the GPU: desktop images copied into the
// shared texture, imported into Vulkan and converted into frames of FFmpeg's pool, with the
// fence values that order the two sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <deque>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/tests/support/capture_double.hpp"
#include "stream/tests/support/pictures.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/tests/support/x_painter.hpp"
#include "stream/tests/support/xvfb.hpp"
#include "stream/vk/convert.hpp"
#include "stream/vk/device.hpp"
#include "stream/windows/capture.hpp"
#include "stream/windows/d3d.hpp"
#include "stream/windows/share.hpp"

namespace {

using namespace ombrafell_stream;
using namespace ombrafell_stream::windows;
namespace si = ombrafell_stream::windows::stand_in;
using Bytes = std::vector<std::uint8_t>;

// A desktop image in memory with its own pixels (BGRA).
struct Desktop {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    si::DesktopTexture texture() const {
        return {width, height, si::DXGI_FORMAT_B8G8R8A8_UNORM, std::size_t{width} * 4,
                reinterpret_cast<const std::uint8_t*>(pixels.data())};
    }
};

Desktop solid(std::uint32_t width, std::uint32_t height, std::uint32_t bgra) {
    return {width, height, std::vector<std::uint32_t>(std::size_t{width} * height, bgra)};
}

// Smooth in both directions, every channel moving.
Desktop gradient(std::uint32_t width, std::uint32_t height) {
    Desktop d{width, height, std::vector<std::uint32_t>(std::size_t{width} * height)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t r = x * 255 / (width - 1), g = y * 255 / (height - 1),
                                b = (x + y) * 255 / (width + height - 2);
            d.pixels[std::size_t{y} * width + x] = 0xFF000000u | (r << 16) | (g << 8) | b;
        }
    }
    return d;
}

// Every pixel unlike its neighbours, so a pixel read from the wrong place shows.
Desktop noise(std::uint32_t width, std::uint32_t height) {
    Desktop d{width, height, std::vector<std::uint32_t>(std::size_t{width} * height)};
    std::uint32_t state = 0x9E3779B9u;
    for (auto& p : d.pixels) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        p = 0xFF000000u | (state & 0xFFFFFFu);
    }
    return d;
}

// The conversion done on the CPU: a bilinear sample (clamp to edge) at each output pixel's
// centre, BT.709 limited range, chroma from the average of each 2x2 block.
struct Nv12 {
    Bytes luma, chroma;
};
Nv12 reference(const Desktop& d, std::uint32_t width, std::uint32_t height) {
    auto p = ombrafell_test::nv12_of_desktop(d.pixels, d.width, d.height, width, height);
    return {std::move(p.luma), std::move(p.chroma)};
}

// The largest difference between two planes, and where it is.
::testing::AssertionResult within_one(const Bytes& got, const Bytes& want, const char* plane) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << plane << " sizes differ";
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::abs(int(got[i]) - int(want[i])) > 1) {
            return ::testing::AssertionFailure() << plane << " byte " << i << " is " << int(got[i]) << ", the CPU gives "
                                                 << int(want[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

class SharedSurfaceTest : public ombrafell_test::VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        auto v = vk::device::Vulkan::create(std::nullopt, {}, share::device_extensions());
        ASSERT_TRUE(v) << v.error().to_string();
        vulkan_ = std::move(*v);
        ASSERT_EQ(si::d3d11_create_device(device_.device, device_.context), si::S_OK);
    }
    void TearDown() override {
        frames_.clear();
        pool_.reset();
        converter_.reset();
        imported_.reset();
        surface_.reset();
        device_ = {};
        vulkan_.reset();
        VulkanTest::TearDown();
    }

    // The surface at the source size, its import, a converter and a pool at the stream size.
    void open(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width, std::uint32_t height) {
        auto surface = d3d::SharedSurface::create(device_, *vulkan_, source_width, source_height);
        ASSERT_TRUE(surface) << surface.error().to_string();
        surface_ = std::move(*surface);
        auto imported = share::Imported::create(*vulkan_, *surface_);
        ASSERT_TRUE(imported) << imported.error().to_string();
        imported_ = std::move(*imported);
        auto converter = vk::convert::Converter::create(*vulkan_, imported_->source(), width, height);
        ASSERT_TRUE(converter) << converter.error().to_string();
        converter_ = std::move(*converter);
        auto pool = ffmpeg::FramePool::create(*vulkan_, width, height);
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_.emplace(std::move(*pool));
        width_ = width;
        height_ = height;
    }

    ffmpeg::Frame& new_frame() {
        auto frame = pool_->get();
        EXPECT_TRUE(frame) << frame.error().to_string();
        frames_.push_back(std::move(*frame));
        return frames_.back();
    }

    // Copies the image in (none: the one already there) and converts it into `frame`.
    Nv12 convert(const Desktop* desktop, ffmpeg::Frame& frame) {
        si::DesktopTexture texture;
        if (desktop != nullptr) texture = desktop->texture();
        auto value = surface_->copy_in(desktop != nullptr ? &texture : nullptr);
        EXPECT_TRUE(value) << value.error().to_string();
        auto converted = converter_->convert(*vulkan_, frame.get(), *value);
        EXPECT_TRUE(converted) << converted.error().to_string();
        Nv12 out;
        auto downloaded = pool_->download(frame, width_, height_, out.luma, out.chroma);
        EXPECT_TRUE(downloaded) << downloaded.error().to_string();
        return out;
    }

    // Copies the first image in and queues its conversion, then copies the second in while
    // that conversion may not have run yet and converts it too; both pictures come back.
    std::pair<Nv12, Nv12> convert_queued(const si::DesktopTexture& first, const si::DesktopTexture& second) {
        std::pair<Nv12, Nv12> out;
        auto v1 = surface_->copy_in(&first);
        EXPECT_TRUE(v1);
        auto& frame1 = new_frame();
        EXPECT_TRUE(v1 && converter_->convert(*vulkan_, frame1.get(), *v1));
        auto v2 = surface_->copy_in(&second);
        EXPECT_TRUE(v2);
        auto& frame2 = new_frame();
        EXPECT_TRUE(v2 && converter_->convert(*vulkan_, frame2.get(), *v2));
        EXPECT_TRUE(pool_->download(frame1, width_, height_, out.first.luma, out.first.chroma));
        EXPECT_TRUE(pool_->download(frame2, width_, height_, out.second.luma, out.second.chroma));
        return out;
    }

    // Within one code value of the CPU's conversion of `desktop` at the stream size.
    void expect_like_the_cpu(const Nv12& out, const Desktop& desktop) const {
        const auto want = reference(desktop, width_, height_);
        EXPECT_TRUE(within_one(out.luma, want.luma, "luma"));
        EXPECT_TRUE(within_one(out.chroma, want.chroma, "chroma"));
    }

    // Copies `texture` in and converts it into a new frame, which must hold `desktop`.
    void expect_converted(const si::DesktopTexture& texture, const Desktop& desktop) {
        auto value = surface_->copy_in(&texture);
        ASSERT_TRUE(value) << value.error().to_string();
        auto& frame = new_frame();
        ASSERT_TRUE(converter_->convert(*vulkan_, frame.get(), *value));
        Nv12 out;
        ASSERT_TRUE(pool_->download(frame, width_, height_, out.luma, out.chroma));
        expect_like_the_cpu(out, desktop);
    }

    std::uint64_t fence_value() const {
        std::uint64_t value = 0;
        EXPECT_EQ(vulkan_->functions().vkGetSemaphoreCounterValue(vulkan_->device(), imported_->semaphore(), &value),
                  VK_SUCCESS);
        return value;
    }
    bool wait_fence(std::uint64_t value) const {
        const VkSemaphore semaphore = imported_->semaphore();
        VkSemaphoreWaitInfo wait{};
        wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        wait.semaphoreCount = 1;
        wait.pSemaphores = &semaphore;
        wait.pValues = &value;
        return vulkan_->functions().vkWaitSemaphores(vulkan_->device(), &wait, 30'000'000'000ull) == VK_SUCCESS;
    }

    std::unique_ptr<vk::device::Vulkan> vulkan_;
    d3d::CaptureDevice device_;
    std::unique_ptr<d3d::SharedSurface> surface_;
    std::unique_ptr<share::Imported> imported_;
    std::unique_ptr<vk::convert::Converter> converter_;
    std::optional<ffmpeg::FramePool> pool_;
    std::deque<ffmpeg::Frame> frames_;  // references to its frames stay valid
    std::uint32_t width_ = 0, height_ = 0;
};

TEST_F(SharedSurfaceTest, SolidColoursGiveTheirLimitedRangeValues) {
    struct Case {
        const char* name;
        std::uint32_t bgra;
        std::uint8_t y, cb, cr;
    };
    const Case cases[] = {
        {"black", 0xFF000000, 16, 128, 128},
        {"white", 0xFFFFFFFF, 235, 128, 128},
        {"red", 0xFFFF0000, 63, 102, 240},
    };
    open(64, 32, 64, 32);
    for (const auto& c : cases) {
        const auto desktop = solid(64, 32, c.bgra);
        const auto out = convert(&desktop, new_frame());
        EXPECT_TRUE(std::all_of(out.luma.begin(), out.luma.end(), [&](std::uint8_t v) { return v == c.y; }))
            << c.name << ": Y " << int(out.luma[0]);
        for (std::size_t i = 0; i + 1 < out.chroma.size(); i += 2) {
            ASSERT_EQ(out.chroma[i], c.cb) << c.name << " Cb at " << i;
            ASSERT_EQ(out.chroma[i + 1], c.cr) << c.name << " Cr at " << i;
        }
    }
}

TEST_F(SharedSurfaceTest, AThousandPixelWideImageTakes63GroupsAndIsConvertedToItsLastColumn) {
    const auto groups = vk::convert::workgroups(1000, 16);
    EXPECT_EQ(groups.x, 63u);
    EXPECT_EQ(groups.y, 1u);
    open(1000, 16, 1000, 16);
    const auto desktop = gradient(1000, 16);
    expect_like_the_cpu(convert(&desktop, new_frame()), desktop);
}

TEST_F(SharedSurfaceTest, AScaledGradientMatchesTheConversionOnTheCpu) {
    open(1920, 1080, 1280, 720);
    const auto desktop = gradient(1920, 1080);
    expect_like_the_cpu(convert(&desktop, new_frame()), desktop);
}

// At the source's own size each pixel is converted from itself; a source of another height
// (the same width) is still filtered.
TEST_F(SharedSurfaceTest, ANoisyPictureConvertsLikeTheCpuScaledOrNot) {
    struct Case {
        std::uint32_t source_width, source_height, width, height;
    };
    for (const auto& c : {Case{64, 32, 64, 32}, Case{64, 32, 64, 16}, Case{96, 32, 64, 32}}) {
        SCOPED_TRACE(::testing::Message() << c.source_width << "x" << c.source_height << " to " << c.width << "x"
                                          << c.height);
        frames_.clear();
        pool_.reset();
        converter_.reset();
        imported_.reset();
        surface_.reset();
        open(c.source_width, c.source_height, c.width, c.height);
        const auto desktop = noise(c.source_width, c.source_height);
        expect_like_the_cpu(convert(&desktop, new_frame()), desktop);
    }
}

TEST_F(SharedSurfaceTest, CopiesSignalOddValuesAndConversionsEvenOnes) {
    open(64, 32, 64, 32);
    const auto desktop = solid(64, 32, 0xFF204080);
    const auto texture = desktop.texture();
    for (std::uint64_t n = 1; n <= 3; ++n) {
        auto value = surface_->copy_in(&texture);
        ASSERT_TRUE(value) << value.error().to_string();
        EXPECT_EQ(*value, 2 * n - 1);
        EXPECT_EQ(surface_->next_value(), 2 * n + 1);
        ASSERT_TRUE(wait_fence(2 * n - 1));
        EXPECT_EQ(fence_value(), 2 * n - 1) << "copy " << n << " ran ahead of its conversion";
        ASSERT_TRUE(converter_->convert(*vulkan_, new_frame().get(), *value));
        ASSERT_TRUE(wait_fence(2 * n));
        EXPECT_EQ(fence_value(), 2 * n);
    }
}

// The next image's copy is queued while the conversion of the one before has not run yet:
// the fence keeps it from writing the texture until that conversion has read it.
TEST_F(SharedSurfaceTest, ACopyWaitsForTheConversionOfThePreviousImage) {
    open(64, 32, 64, 32);
    const auto first = solid(64, 32, 0xFF000000), second = solid(64, 32, 0xFFFFFFFF);
    const auto [out1, out2] = convert_queued(first.texture(), second.texture());
    EXPECT_TRUE(std::all_of(out1.luma.begin(), out1.luma.end(), [](std::uint8_t v) { return v == 16; }));
    EXPECT_TRUE(std::all_of(out2.luma.begin(), out2.luma.end(), [](std::uint8_t v) { return v == 235; }));
    ASSERT_TRUE(wait_fence(4));
}

// A desktop image in page-aligned memory with padded rows, as an X shared memory segment
// gives it: the copy may read that memory in place. Handed out as owned, the image says who
// keeps its memory mapped, as the X capture's images do.
struct AlignedDesktop {
    std::uint32_t width = 0, height = 0;
    std::size_t row_pitch = 0;
    std::shared_ptr<std::uint8_t> memory;
    AlignedDesktop(const Desktop& d, std::size_t padding) : width(d.width), height(d.height) {
        row_pitch = std::size_t{width} * 4 + padding;
        const std::size_t size = (row_pitch * height + 4095) / 4096 * 4096;
        memory.reset(static_cast<std::uint8_t*>(std::aligned_alloc(4096, size)), &std::free);
        std::fill_n(memory.get(), size, std::uint8_t{0x5A});
        draw(d);
    }
    void draw(const Desktop& d) {
        for (std::uint32_t y = 0; y < height; ++y) {
            std::memcpy(memory.get() + row_pitch * y, &d.pixels[std::size_t{y} * width], std::size_t{width} * 4);
        }
    }
    si::DesktopTexture texture(bool owned = false) const {
        return {width, height, si::DXGI_FORMAT_B8G8R8A8_UNORM, row_pitch, memory.get(),
                owned ? memory : std::shared_ptr<const void>()};
    }
};

// Copies from aligned memory, one after the other or queued behind a conversion that has not
// run yet, give the pictures they were made from; the memory is never written.
TEST_F(SharedSurfaceTest, DesktopImagesInAlignedMemoryAreCopiedWhole) {
    open(96, 40, 96, 40);
    const auto a = noise(96, 40), b = gradient(96, 40);
    for (std::size_t padding : {std::size_t{0}, std::size_t{64}}) {
        SCOPED_TRACE(::testing::Message() << "padding " << padding);
        const AlignedDesktop first(a, padding), second(b, padding);
        // One after the other: each copy's wait is reached before it is recorded.
        const std::pair<const AlignedDesktop*, const Desktop*> in_turn[] = {{&first, &a}, {&second, &b}};
        for (const auto& [memory, desktop] : in_turn) expect_converted(memory->texture(), *desktop);
        // Queued: the second copy is recorded while the first conversion may still be waiting.
        const auto [out1, out2] = convert_queued(first.texture(), second.texture());
        expect_like_the_cpu(out1, a);
        expect_like_the_cpu(out2, b);
        const AlignedDesktop untouched(b, padding);
        EXPECT_EQ(std::memcmp(second.memory.get(), untouched.memory.get(), second.row_pitch * second.height), 0);
    }
}

// Memory that its owner keeps mapped is read in place copy after copy: each copy sees what
// the memory holds at that time, other memory is read as soon as the image comes from it, and
// the surface holds on to the memory it reads until then.
TEST_F(SharedSurfaceTest, OwnedDesktopMemoryIsReadAsItIsNowAndKeptWhileInUse) {
    open(96, 40, 96, 40);
    const auto a = noise(96, 40), b = gradient(96, 40), c = solid(96, 40, 0xFFFF0000);
    auto first = std::make_unique<AlignedDesktop>(a, 64);
    const AlignedDesktop second(c, 0);
    const std::weak_ptr<std::uint8_t> first_memory = first->memory;
    expect_converted(first->texture(true), a);
    first->draw(b);  // the same memory, a new picture
    expect_converted(first->texture(true), b);
    first.reset();
    EXPECT_FALSE(first_memory.expired()) << "the surface reads memory nobody keeps mapped";
    expect_converted(second.texture(true), c);
    EXPECT_TRUE(first_memory.expired()) << "the surface keeps memory it no longer reads";
}

TEST_F(SharedSurfaceTest, ARepeatKeepsTheImageAndReusesTheFramesViews) {
    open(64, 32, 64, 32);
    const auto desktop = gradient(64, 32);
    auto& frame = new_frame();
    const auto first = convert(&desktop, frame);
    EXPECT_EQ(converter_->cached_images(), 1u);
    const auto repeat = convert(nullptr, frame);
    EXPECT_EQ(converter_->cached_images(), 1u);
    EXPECT_EQ(first.luma, repeat.luma);
    EXPECT_EQ(first.chroma, repeat.chroma);
    EXPECT_EQ(surface_->next_value(), 5u);
}

TEST_F(SharedSurfaceTest, AnImageOfAnotherSizeEndsTheRunWithoutTouchingEitherImage) {
    open(64, 32, 64, 32);
    const auto before = gradient(64, 32);
    auto& frame = new_frame();
    const auto first = convert(&before, frame);

    for (const auto& other : {solid(128, 64, 0xFFFFFFFF), solid(32, 16, 0xFFFFFFFF), solid(64, 33, 0xFFFFFFFF)}) {
        const auto texture = other.texture();
        auto refused = surface_->copy_in(&texture);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().chain()[0], "the screen size changed");
        EXPECT_EQ(surface_->next_value(), 3u);
    }
    // Nothing was queued: the fence handshake goes on, and the surface still holds the old image.
    const auto after = convert(nullptr, frame);
    EXPECT_EQ(after.luma, first.luma);
}

TEST_F(SharedSurfaceTest, OnlyVulkanFramesAreConverted) {
    open(64, 32, 64, 32);
    AVFrame* memory = av_frame_alloc();
    memory->format = AV_PIX_FMT_NV12;
    memory->width = 64;
    memory->height = 32;
    ASSERT_EQ(av_frame_get_buffer(memory, 0), 0);
    auto refused = converter_->convert(*vulkan_, memory, 1);
    av_frame_free(&memory);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "not a Vulkan frame");
    EXPECT_EQ(converter_->cached_images(), 0u);
}

// A Direct3D 11 device older than 11.4: no ID3D11Device5, so no shared fence.
class OlderDevice final : public si::D3D11Device {
public:
    explicit OlderDevice(std::shared_ptr<si::D3D11Device> real) : real_(std::move(real)) {}
    si::HRESULT create_texture2d(const vk::device::Vulkan& gpu, const si::Texture2DDesc& desc,
                                 std::shared_ptr<si::Texture2D>& texture) override {
        return real_->create_texture2d(gpu, desc, texture);
    }
    si::HRESULT query_device5() override { return si::E_NOINTERFACE; }
    si::HRESULT create_fence(const vk::device::Vulkan&, std::uint64_t, std::uint32_t,
                             std::shared_ptr<si::Fence>&) override {
        return si::E_NOINTERFACE;
    }

private:
    std::shared_ptr<si::D3D11Device> real_;
};

TEST_F(SharedSurfaceTest, WithoutDirect3D11Point4ThereIsNoSharedSurface) {
    auto older = device_;
    older.device = std::make_shared<OlderDevice>(device_.device);
    auto surface = d3d::SharedSurface::create(older, *vulkan_, 64, 32);
    ASSERT_FALSE(surface);
    EXPECT_EQ(surface.error().to_string(),
              "Direct3D 11.4 (Windows 10 1703 or later) is needed: no such interface supported (0x80004002)");
}

// The whole way on a real desktop: what an X client draws is captured, copied, converted and
// comes out as the CPU's conversion of the same picture.
TEST_F(SharedSurfaceTest, ACapturedDesktopConvertsLikeTheCpuDoes) {
    auto xvfb = ombrafell_test::Xvfb::start(256, 128);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    auto desktop = gradient(256, 128);
    ombrafell_test::XPainter painter(xvfb->display());
    ASSERT_TRUE(painter.ok());
    painter.put(desktop.pixels, 0, 0, 256, 128);
    device_.adapter = si::x11_adapter(xvfb->display());
    auto capture = capture::Capture::create(device_, 0);
    ASSERT_TRUE(capture) << capture.error().to_string();
    open((*capture)->width(), (*capture)->height(), 128, 64);
    auto texture = (*capture)->next(1000);
    ASSERT_TRUE(texture && *texture != nullptr);
    auto value = surface_->copy_in(*texture);
    (*capture)->release();
    ASSERT_TRUE(value) << value.error().to_string();
    auto& frame = new_frame();
    ASSERT_TRUE(converter_->convert(*vulkan_, frame.get(), *value));
    Nv12 out;
    ASSERT_TRUE(pool_->download(frame, 128, 64, out.luma, out.chroma));
    expect_like_the_cpu(out, desktop);
}

}  // namespace
