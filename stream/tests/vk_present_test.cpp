// The presenter: its choices of swap-chain format, present mode, extent and image count and
// where it draws the picture; then, on a private X server, decoded pictures presented in the
// video window and read back from the server, and a window resized while it presents.
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "stream/end_button/end_button.hpp"
#include "stream/ffmpeg/encoder.hpp"
#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/geometry.hpp"
#include "stream/overlay/render.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/pictures.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/tests/support/xvfb.hpp"
#include "stream/video/decoder.hpp"
#include "stream/vk/device.hpp"
#include "stream/vk/present.hpp"
#include "stream/windows/stand_in/vulkan_surface.hpp"
#include "stream/windows/window.hpp"

namespace {

using namespace ombrafell_stream;
using namespace ombrafell_stream::vk::present;
using ombrafell_test::Bytes;
using ombrafell_test::Picture;

// ---- choices ----

TEST(PresentFormat, TakesAnEightBitFormatOrRefuses) {
    // Both formats are 8-bit sRGB, and B8G8R8A8 is taken even though it is listed second.
    const std::vector<VkSurfaceFormatKHR> both{{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                               {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    EXPECT_EQ(*choose_format(both), VK_FORMAT_B8G8R8A8_UNORM);
    // The 10-bit format is passed over, and R8G8B8A8 is accepted even though its colour space is
    // HDR10, so here only the format decides.
    const std::vector<VkSurfaceFormatKHR> rgba{{VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                               {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_HDR10_ST2084_EXT}};
    EXPECT_EQ(*choose_format(rgba), VK_FORMAT_R8G8B8A8_UNORM);
    const std::vector<VkSurfaceFormatKHR> ten_bit{
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    // With only a 10-bit format on offer, choose_format gives an error, and the test checks its
    // exact text.
    auto refused = choose_format(ten_bit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "no 8-bit swap chain format");
}

TEST(PresentMode, FollowsTearingAndWhatTheSurfaceOffers) {
    struct Case {
        std::vector<VkPresentModeKHR> offered;
        bool vsync;
        VkPresentModeKHR expected;
    };
    // With vsync off, the order of preference is immediate, then mailbox, then FIFO; with vsync
    // on, it is mailbox, then FIFO, and immediate is never taken. FIFO relaxed is never chosen,
    // even when it is listed first.
    const Case cases[] = {
        {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR}, false,
         VK_PRESENT_MODE_IMMEDIATE_KHR},
        {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR}, true,
         VK_PRESENT_MODE_MAILBOX_KHR},
        {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR}, false, VK_PRESENT_MODE_MAILBOX_KHR},
        {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR}, true, VK_PRESENT_MODE_FIFO_KHR},
        {{VK_PRESENT_MODE_FIFO_KHR}, false, VK_PRESENT_MODE_FIFO_KHR},
        {{VK_PRESENT_MODE_FIFO_KHR}, true, VK_PRESENT_MODE_FIFO_KHR},
        {{VK_PRESENT_MODE_FIFO_RELAXED_KHR, VK_PRESENT_MODE_FIFO_KHR}, false, VK_PRESENT_MODE_FIFO_KHR},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_present_mode(c.offered, c.vsync), c.expected);
}

TEST(PresentSwapchain, ExtentAndImageCountFollowTheSurface) {
    VkSurfaceCapabilitiesKHR caps{};
    caps.minImageExtent = {1, 1};
    caps.maxImageExtent = {4096, 2048};
    // In Vulkan, a current extent of 0xFFFFFFFF means the swap chain picks its own size, so the
    // requested size is clamped into min and max: a width of 8000 becomes 4096 and a height of 0
    // becomes 1.
    caps.currentExtent = {0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(swapchain_extent(caps, 1280, 720).width, 1280u);
    EXPECT_EQ(swapchain_extent(caps, 8000, 0).width, 4096u);
    EXPECT_EQ(swapchain_extent(caps, 8000, 0).height, 1u);
    // A definite current extent wins over the requested 1280 x 720.
    caps.currentExtent = {640, 480};
    EXPECT_EQ(swapchain_extent(caps, 1280, 720).width, 640u);
    EXPECT_EQ(swapchain_extent(caps, 1280, 720).height, 480u);
    // A zero extent is passed through without being raised to minImageExtent.
    caps.currentExtent = {0, 0};  // minimised
    EXPECT_EQ(swapchain_extent(caps, 1280, 720).width, 0u);

    // A maxImageCount of 0 means no upper limit in Vulkan, and a minimum of 2 then gives 3 images;
    // a maximum of 2 caps the count at 2.
    caps.minImageCount = 2;
    caps.maxImageCount = 0;
    EXPECT_EQ(swapchain_image_count(caps), 3u);
    caps.maxImageCount = 2;
    EXPECT_EQ(swapchain_image_count(caps), 2u);
}

TEST(PresentPlacement, PictureIsLetterboxedAndItsContentLandsOnTheVideo) {
    // A 1920 x 1080 picture in a 1280 x 1024 window and in a 2560 x 1080 one.
    EXPECT_EQ(geometry::fit(1920, 1080, 1280, 1024), (geometry::Rect{0, 152, 1280, 720}));
    EXPECT_EQ(geometry::fit(1920, 1080, 2560, 1080), (geometry::Rect{320, 0, 1920, 1080}));

    // 1920 x 800 of content in a 1920 x 1088 picture, in a 1920 x 800 window.
    const geometry::Rect content{0, 144, 1920, 800};
    const auto video = geometry::fit(content.width, content.height, 1920, 800);
    EXPECT_EQ(video, (geometry::Rect{0, 0, 1920, 800}));
    // The viewport covers the whole picture, placed so that the content rectangle lands on the
    // video rectangle. The scale is 1920 / 1920 = 1, the origin is 0 - 144 = -144, and the size
    // stays 1920 x 1088, so the 144 rows above the content fall outside the window.
    const auto viewport = picture_viewport(video, content, {1920, 1088});
    EXPECT_FLOAT_EQ(viewport.x, 0);
    EXPECT_FLOAT_EQ(viewport.y, -144);
    EXPECT_FLOAT_EQ(viewport.width, 1920);
    EXPECT_FLOAT_EQ(viewport.height, 1088);

    // Content scaled up: 960 x 540 of a 1920 x 1080 picture, from (480, 270), in 1920 x 1080.
    const auto zoomed = picture_viewport({0, 0, 1920, 1080}, {480, 270, 960, 540}, {1920, 1080});
    EXPECT_FLOAT_EQ(zoomed.x, -960);
    EXPECT_FLOAT_EQ(zoomed.y, -540);
    EXPECT_FLOAT_EQ(zoomed.width, 3840);
    EXPECT_FLOAT_EQ(zoomed.height, 2160);
}

// ---- on a private X server ----

constexpr std::uint32_t window_width = 1280;
constexpr std::uint32_t window_height = 720;

// An RGB picture, 3 bytes a pixel, rows without padding.
struct Rgb {
    std::uint32_t width = 0, height = 0;
    Bytes bytes;

    Rgb() = default;
    // Widening to size_t before multiplying keeps w * h * 3 from overflowing 32 bits.
    Rgb(std::uint32_t w, std::uint32_t h) : width(w), height(h), bytes(std::size_t{w} * h * 3) {}
    // Row-major addressing with no bounds check, so crop, paste, blend and brightest must keep
    // their rectangles inside the picture.
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &bytes[(std::size_t{y} * width + x) * 3]; }
    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return &bytes[(std::size_t{y} * width + x) * 3];
    }
    Rgb crop(const geometry::Rect& r) const {
        Rgb out(r.width, r.height);
        for (std::uint32_t y = 0; y < r.height; ++y) {
            // Copies one row of r.width pixels at a time, because the rows of the source are wider
            // than the crop.
            std::copy_n(at(r.x, r.y + y), std::size_t{r.width} * 3, out.at(0, y));
        }
        return out;
    }
    void paste(const Rgb& part, std::uint32_t left, std::uint32_t top) {
        for (std::uint32_t y = 0; y < part.height; ++y) {
            std::copy_n(part.at(0, y), std::size_t{part.width} * 3, at(left, top + y));
        }
    }
    // Blends an RGBA layer with straight alpha over this picture at (left, top).
    void blend(const paint::Canvas& layer, std::uint32_t left, std::uint32_t top) {
        const auto& p = layer.pixels();
        for (std::uint32_t y = 0; y < layer.height(); ++y) {
            for (std::uint32_t x = 0; x < layer.width(); ++x) {
                const std::uint8_t* s = &p[(std::size_t{y} * layer.width() + x) * 4];
                std::uint8_t* d = at(left + x, top + y);
                // Straight alpha: for example, s = 255 with alpha 128 over d = 0 gives round(255 *
                // 0.502) = 128.
                const double a = s[3] / 255.0;
                for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(std::lround(s[c] * a + d[c] * (1 - a)));
            }
        }
    }
};

double psnr(const Rgb& a, const Rgb& b) { return ombrafell_test::psnr(a.bytes, b.bytes); }

// The NV12 picture as RGB the way a display converts it: limited-range BT.709, chroma
// interpolated between its samples.
Rgb to_rgb(const Picture& picture, std::uint32_t width, std::uint32_t height) {
    Rgb out(width, height);
    // Bilinear interpolation in the half-resolution chroma plane. The position is clamped to the
    // last sample, and the right and bottom neighbours are clamped too, so edge pixels repeat the
    // edge sample.
    const auto chroma = [&](double cx, double cy, int component) {
        const double fx = std::clamp(cx, 0.0, width / 2.0 - 1), fy = std::clamp(cy, 0.0, height / 2.0 - 1);
        const auto x0 = static_cast<std::uint32_t>(fx), y0 = static_cast<std::uint32_t>(fy);
        const std::uint32_t x1 = std::min(x0 + 1, width / 2 - 1), y1 = std::min(y0 + 1, height / 2 - 1);
        const double tx = fx - x0, ty = fy - y0;
        auto c = [&](std::uint32_t x, std::uint32_t y) {
            // The chroma plane interleaves Cb and Cr, and a row of width / 2 pairs takes width
            // bytes, so sample x of row y starts at y * width + 2x.
            return double(picture.chroma[std::size_t{y} * width + 2 * x + component]);
        };
        return (c(x0, y0) * (1 - tx) + c(x1, y0) * tx) * (1 - ty) + (c(x0, y1) * (1 - tx) + c(x1, y1) * tx) * ty;
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // In limited range, luma 16 to 235 maps to 0 to 1, and chroma 16 to 240 maps to -0.5
            // to 0.5 through the division by 224 below.
            const double l = (picture.luma[std::size_t{y} * width + x] - 16.0) / 219.0;
            // Chroma samples sit between pairs of luma pixels. Pixel 0 maps to -0.25, which is
            // clamped to sample 0, and pixel 1 maps to 0.25, which weighs sample 0 at 75% and
            // sample 1 at 25%.
            const double cx = (x + 0.5) / 2 - 0.5, cy = (y + 0.5) / 2 - 0.5;
            const double cb = (chroma(cx, cy, 0) - 128.0) / 224.0, cr = (chroma(cx, cy, 1) - 128.0) / 224.0;
            // BT.709 coefficients for R, G and B from Y', Cb and Cr.
            const double rgb[3] = {l + 1.5748 * cr, l - 0.1873 * cb - 0.4681 * cr, l + 1.8556 * cb};
            for (int c = 0; c < 3; ++c) out.at(x, y)[c] = static_cast<std::uint8_t>(std::lround(std::clamp(rgb[c], 0.0, 1.0) * 255));
        }
    }
    return out;
}

// The largest value of any channel in a rectangle.
int brightest(const Rgb& image, const geometry::Rect& r) {
    // Starting from 0 means an empty rectangle counts as black.
    int most = 0;
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
        for (std::uint32_t x = r.x; x < r.x + r.width; ++x) {
            for (int c = 0; c < 3; ++c) most = std::max<int>(most, image.at(x, y)[c]);
        }
    }
    return most;
}

class PresentOnX : public ombrafell_test::VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        // The server's 1920 x 1080 screen is large enough for every window size the resize test
        // asks for.
        xvfb_ = ombrafell_test::Xvfb::start(1920, 1080);
        if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        // These flags are process-wide and outlive a test, so they are cleared before a new window
        // can report events.
        windows::window::CLOSED = false;
        windows::window::RESIZED = false;
        windows::window::TOGGLE_FULLSCREEN = false;
        auto window = windows::window::Window::open("Ombrafell presenter test", window_width, window_height);
        ASSERT_TRUE(window) << window.error().to_string();
        window_.emplace(std::move(*window));
        // The instance gets the two surface extensions and the device gets the swap-chain
        // extension; RefusesWhatItCannotShow builds a device without them.
        auto vulkan = vk::device::Vulkan::create(
            0, {windows::stand_in::surface_extension, windows::stand_in::window_surface_extension},
            {"VK_KHR_swapchain"});
        ASSERT_TRUE(vulkan) << vulkan.error().to_string();
        vulkan_ = std::move(*vulkan);
        ombrafell_test::keep_graphics_driver_loaded();
        // A separate X connection, used only to read back pixels and to resize the window behind
        // the window code's back.
        x_ = xcb_connect(xvfb_->display().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(x_), 0);
    }
    void TearDown() override {
        // The presenter and the decoders go before the device they were made on, and the device
        // before the window whose surface it presents to.
        presenter_.reset();
        decoders_.clear();
        vulkan_.reset();
        window_.reset();
        if (x_ != nullptr) xcb_disconnect(x_);
        VulkanTest::TearDown();
    }

    void open_presenter(bool vsync = true) {
        auto presenter = Presenter::create(*vulkan_, window_->handle(), window_width, window_height, vsync);
        ASSERT_TRUE(presenter) << presenter.error().to_string();
        presenter_ = std::move(*presenter);
    }

    // The source picture of `width` x `height`, through the H.264 encoder and the guest's
    // decoder: the decoder holds it as a Vulkan frame.
    video::VideoDecoder& decoded(const Picture& source, std::uint32_t width, std::uint32_t height) {
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros can only return from a
        // void function, and this one returns a reference.
        auto pool = ffmpeg::FramePool::create(*vulkan_, width, height);
        EXPECT_TRUE(pool) << pool.error().to_string();
        auto encoder = ffmpeg::Encoder::open(codec::Codec::h264, *pool, width, height, 30, 40000);
        EXPECT_TRUE(encoder) << encoder.error().to_string();
        Bytes packet;
        auto frame = pool->upload(width, height, source.luma, source.chroma);
        EXPECT_TRUE(frame) << frame.error().to_string();
        // Only the last packet the callback delivers is kept, and that one is decoded.
        auto encoded = encoder->encode(*frame, 0, true, [&](std::span<const std::uint8_t> bytes, bool) {
            packet.assign(bytes.begin(), bytes.end());
        });
        EXPECT_TRUE(encoded) << encoded.error().to_string();
        auto decoder = video::VideoDecoder::open(codec::Codec::h264, *vulkan_, false);
        EXPECT_TRUE(decoder) << decoder.error().to_string();
        auto done = decoder->decode(packet);
        EXPECT_TRUE(done && *done) << "the picture did not decode";
        // The decoder is kept on the heap for the fixture's lifetime, so the returned reference
        // survives later pushes that grow the vector.
        decoders_.push_back(std::make_unique<video::VideoDecoder>(std::move(*decoder)));
        return *decoders_.back();
    }

    // Draws the decoder's picture until it is presented, remaking the swap chain when asked.
    void present(const video::VideoDecoder& decoder, const geometry::Rect& content) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            // A successful draw that returns false has not presented. The swap chain is then
            // remade at the window's current size and the draw is tried again, at most ten times.
            auto drawn = presenter_->draw(*vulkan_, decoder.frame()->get(), decoder.width(), decoder.height(), content);
            // A fatal failure here only leaves this helper, so a caller that must stop checks
            // HasFatalFailure, as the resize test does.
            ASSERT_TRUE(drawn) << drawn.error().to_string();
            if (*drawn) return;
            const auto [w, h] = window_->size();
            auto resized = presenter_->resize(*vulkan_, w, h);
            ASSERT_TRUE(resized) << resized.error().to_string();
        }
        FAIL() << "the picture was never presented";
    }

    // What the X server shows in the window.
    std::optional<Rgb> capture(std::uint32_t width, std::uint32_t height) {
        // Reads a Z-pixmap of all planes from the window's top-left corner. The reply is allocated
        // by xcb and freed by the caller.
        auto cookie = xcb_get_image(x_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_->handle().window, 0, 0,
                                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u);
        xcb_get_image_reply_t* reply = xcb_get_image_reply(x_, cookie, nullptr);
        if (reply == nullptr) return std::nullopt;
        std::optional<Rgb> image;
        const std::uint8_t* data = xcb_get_image_data(reply);
        // A short reply gives no picture, which shown treats as a reading that does not match.
        if (static_cast<std::size_t>(xcb_get_image_data_length(reply)) >= std::size_t{width} * height * 4) {
            image.emplace(width, height);
            // Four bytes a pixel come back and are reordered into three-byte RGB, with the fourth
            // byte dropped.
            for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {  // B, G, R, unused
                image->bytes[i * 3] = data[i * 4 + 2];
                image->bytes[i * 3 + 1] = data[i * 4 + 1];
                image->bytes[i * 3 + 2] = data[i * 4];
            }
        }
        free(reply);
        return image;
    }

    // Reads the window until it shows `expected` within 30 dB (the presentation engine may
    // put the picture up a little later), and returns the last reading.
    Rgb shown(const Rgb& expected) {
        std::optional<Rgb> last;
        // Polls for up to 20 seconds.
        ombrafell_test::eventually(
            [&] {
                last = capture(expected.width, expected.height);
                return last && psnr(*last, expected) >= 30;
            },
            std::chrono::seconds(20));
        // The last reading is returned even if it never reached 30 dB, so the caller's own checks
        // report the difference; with no reading at all, a fresh picture of the same size stands
        // in.
        return last ? *last : Rgb(expected.width, expected.height);
    }

    std::unique_ptr<ombrafell_test::Xvfb> xvfb_;
    std::optional<windows::window::Window> window_;
    std::unique_ptr<vk::device::Vulkan> vulkan_;
    std::vector<std::unique_ptr<video::VideoDecoder>> decoders_;
    std::unique_ptr<Presenter> presenter_;
    // Null until SetUp connects; TearDown only disconnects a connection that was made.
    xcb_connection_t* x_ = nullptr;
};

TEST_F(PresentOnX, DecodedPictureFillsItsLetterboxWithTheOverlaysAtTheirCorners) {
    open_presenter();
    // The presenter starts at the size the window was opened with.
    EXPECT_EQ(presenter_->format(), VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(presenter_->extent().width, window_width);
    EXPECT_EQ(presenter_->extent().height, window_height);

    // The presenter gets these lines and draws the panel itself, and the test renders the same
    // lines to predict how the panel should look.
    const std::vector<std::string> lines{"60 fps  h264 960x720", "total 31.2 ms", "lost 0"};
    const paint::Canvas panel = overlay::render(lines);
    const paint::Canvas button = end_button::EndButton().image(false);

    // A 4:3 picture, and the 4:3 middle of a 16:9 one given as its content rectangle: both
    // land on the same 960 x 720 rectangle between two black bars.
    struct Case {
        const char* name;
        std::uint32_t width, height;
        geometry::Rect content;
    };
    // The window is 1280 x 720. A 960 x 720 picture fits at scale 1, centred at (1280 - 960) / 2 =
    // 160, and the 960 x 720 content of the wider picture fits the same way, so both cases expect
    // the video rectangle below.
    const Case cases[] = {
        {"whole 960x720 picture", 960, 720, {0, 0, 960, 720}},
        {"960x720 content of a 1280x720 picture", 1280, 720, {160, 0, 960, 720}},
    };
    const geometry::Rect video{160, 0, 960, 720};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture source = ombrafell_test::moving_picture(c.width, c.height, 3);
        const auto& decoder = decoded(source, c.width, c.height);
        presenter_->set_overlay(std::span<const std::string>(lines));
        presenter_->set_end_button(button);
        present(decoder, c.content);

        // The expected window without overlays, later used to prove that each overlay really
        // changed its corner.
        Rgb plain(window_width, window_height);
        plain.paste(to_rgb(source, c.width, c.height).crop(c.content), video.x, video.y);
        Rgb expected = plain;
        // The panel sits 12 pixels in from the video's top-left corner, and the button 16 pixels
        // in from its top-right corner: its x is 160 + 960 - 16 - the button's width.
        const geometry::Rect panel_at{video.x + 12, video.y + 12, panel.width(), panel.height()};
        const geometry::Rect button_at{video.x + video.width - 16 - button.width(), video.y + 16, button.width(),
                                       button.height()};
        expected.blend(panel, panel_at.x, panel_at.y);
        expected.blend(button, button_at.x, button_at.y);

        const Rgb got = shown(expected);
        EXPECT_GE(psnr(got, expected), 30.0);
        EXPECT_GE(psnr(got.crop(video), expected.crop(video)), 30.0) << "the picture";
        // The bars must stay black; a channel value of up to 2 allows for conversion noise.
        EXPECT_LE(brightest(got, {0, 0, video.x, window_height}), 2) << "the left bar";
        EXPECT_LE(brightest(got, {video.x + video.width, 0, window_width - video.x - video.width, window_height}), 2)
            << "the right bar";
        for (const auto& [name, at] : {std::pair{"statistics panel", panel_at}, std::pair{"End button", button_at}}) {
            EXPECT_GE(psnr(got.crop(at), expected.crop(at)), 30.0) << name;
            // The corner must be close to the expected blend and clearly unlike the plain picture,
            // so a missing overlay cannot pass only because the corner happens to be dark.
            EXPECT_LT(psnr(got.crop(at), plain.crop(at)), 25.0) << name << " missing";
        }
    }

    // Hidden layers leave the picture alone.
    presenter_->set_overlay(std::nullopt);
    presenter_->set_end_button(std::nullopt);
    const Picture source = ombrafell_test::moving_picture(960, 720, 3);
    // The first decoder holds the first case's picture, and the source is rebuilt with the same
    // arguments to predict it.
    present(*decoders_.front(), {0, 0, 960, 720});
    Rgb expected(window_width, window_height);
    expected.paste(to_rgb(source, 960, 720), video.x, video.y);
    const Rgb got = shown(expected);
    EXPECT_GE(psnr(got.crop(video), expected.crop(video)), 30.0);
}

TEST_F(PresentOnX, ResizingWhilePresentingFollowsTheWindow) {
    open_presenter();
    const Picture source = ombrafell_test::moving_picture(640, 360, 0);
    const auto& decoder = decoded(source, 640, 360);

    // Twenty passes go through these five sizes four times, and 333 x 999 adds a tall, odd-sized
    // window.
    const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{800, 600}, {1280, 720}, {333, 999}, {1920, 1080},
                                                             {640, 360}};
    for (int i = 0; i < 20; ++i) {
        const auto [w, h] = sizes[i % std::size(sizes)];
        const std::uint32_t values[] = {w, h};
        xcb_configure_window(x_, window_->handle().window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        // A round trip, so the server has applied the configure request before the window is
        // pumped; the reply is freed at once.
        free(xcb_get_input_focus_reply(x_, xcb_get_input_focus(x_), nullptr));  // the server has done it
        ASSERT_TRUE(ombrafell_test::eventually([&] {
            window_->pump();
            // exchange(false) clears the flag, so the next pass waits for its own resize.
            return windows::window::RESIZED.exchange(false);
        })) << "no size change reported";
        // Straight after the previous present, as the render loop does it.
        const auto [cw, ch] = window_->size();
        auto resized = presenter_->resize(*vulkan_, cw, ch);
        ASSERT_TRUE(resized) << resized.error().to_string();
        present(decoder, {0, 0, 640, 360});
        // Stops the test if present failed fatally, since that failure only returned from the
        // helper.
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(presenter_->extent().width, w);
        EXPECT_EQ(presenter_->extent().height, h);
    }

    // The last size, 640 x 360, shows the picture as it is.
    const Rgb got = shown(to_rgb(source, 640, 360));
    EXPECT_GE(psnr(got, to_rgb(source, 640, 360)), 30.0);
}

TEST_F(PresentOnX, RefusesWhatItCannotShow) {
    open_presenter();
    // A frame in system memory rather than a Vulkan hardware frame, which draw must refuse; it is
    // freed before the checks so that a failed ASSERT does not leak it.
    AVFrame* memory_frame = av_frame_alloc();
    memory_frame->format = AV_PIX_FMT_NV12;
    memory_frame->width = 64;
    memory_frame->height = 64;
    auto drawn = presenter_->draw(*vulkan_, memory_frame, 64, 64, {0, 0, 64, 64});
    av_frame_free(&memory_frame);
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error().to_string(), "not a Vulkan frame");

    // A device made without window surfaces.
    presenter_.reset();
    vulkan_.reset();
    auto plain = vk::device::Vulkan::create(0, {}, {});
    ASSERT_TRUE(plain) << plain.error().to_string();
    vulkan_ = std::move(*plain);
    auto refused = Presenter::create(*vulkan_, window_->handle(), window_width, window_height, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "creating the window surface: the Vulkan instance lacks VK_KHR_xcb_surface");
}

}  // namespace
