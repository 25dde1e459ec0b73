// Capture of a real X desktop: an image drawn by an X client is captured byte for byte, a
// change is seen within one wait, and a still screen gives nothing new.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stream/tests/support/x_painter.hpp"
#include "stream/tests/support/xvfb.hpp"
#include "stream/windows/capture.hpp"

namespace {

using namespace ombrafell_stream;
using namespace ombrafell_stream::windows;
namespace si = ombrafell_stream::windows::stand_in;

constexpr int screen_width = 320;
constexpr int screen_height = 200;

// A picture whose every pixel differs from its neighbours.
std::vector<std::uint32_t> pattern(int width, int height, std::uint32_t seed) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t r = (x * 7 + seed) & 0xFF, g = (y * 13 + seed * 3) & 0xFF, b = (x * y + seed) & 0xFF;
            pixels[static_cast<std::size_t>(y) * width + x] = (r << 16) | (g << 8) | b;
        }
    }
    return pixels;
}

// Whether the captured image shows `pixels` at (x, y), byte for byte.
::testing::AssertionResult shows(const si::DesktopTexture& image, const std::vector<std::uint32_t>& pixels, int x,
                                 int y, int width, int height) {
    for (int row = 0; row < height; ++row) {
        const auto* line = image.pixels + image.row_pitch * static_cast<std::size_t>(y + row) + std::size_t(x) * 4;
        if (std::memcmp(line, pixels.data() + static_cast<std::size_t>(row) * width, std::size_t(width) * 4) != 0) {
            return ::testing::AssertionFailure() << "row " << row << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

class CaptureX11 : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb_ = ombrafell_test::Xvfb::start(screen_width, screen_height);
        if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
        (void)si::d3d11_create_device(device_.device, device_.context);
        device_.adapter = si::x11_adapter(xvfb_->display());
    }

    std::unique_ptr<ombrafell_test::Xvfb> xvfb_;
    d3d::CaptureDevice device_;
};

TEST_F(CaptureX11, CapturesTheDrawnImageAndItsChanges) {
    ombrafell_test::XPainter painter(xvfb_->display());
    ASSERT_TRUE(painter.ok());
    const auto whole = pattern(screen_width, screen_height, 1);
    painter.put(whole, 0, 0, screen_width, screen_height);

    auto capture = capture::Capture::create(device_, 0);
    ASSERT_TRUE(capture) << capture.error().to_string();
    EXPECT_EQ((*capture)->width(), unsigned(screen_width));
    EXPECT_EQ((*capture)->height(), unsigned(screen_height));

    // The first capture gives the desktop as it is.
    auto first = (*capture)->next(1000);
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_NE(*first, nullptr);
    EXPECT_EQ((*first)->format, si::DXGI_FORMAT_B8G8R8A8_UNORM);
    EXPECT_TRUE(shows(**first, whole, 0, 0, screen_width, screen_height));

    // A still screen: nothing new within the wait.
    auto still = (*capture)->next(50);
    ASSERT_TRUE(still) << still.error().to_string();
    EXPECT_EQ(*still, nullptr);

    // A change is a new image within one wait.
    const auto patch = pattern(40, 30, 99);
    painter.put(patch, 200, 150, 40, 30);
    auto changed = (*capture)->next(10000);
    ASSERT_TRUE(changed) << changed.error().to_string();
    ASSERT_NE(*changed, nullptr);
    EXPECT_TRUE(shows(**changed, patch, 200, 150, 40, 30));
    EXPECT_TRUE(shows(**changed, whole, 0, 0, screen_width, 150));
}

TEST_F(CaptureX11, AScreenThatIsNotThereIsNotConnected) {
    auto capture = capture::Capture::create(device_, 1);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().chain()[0], "screen 1 is not connected to this graphics card");
}

// Why a display's outputs could not be listed goes with that failure only: an enumeration
// that ends on it leaves nothing behind for a later failure on the thread to name.
TEST(CaptureX11Errors, TheCauseLeftByAnEnumerationNamesNoLaterFailure) {
    const auto adapter = si::x11_adapter(":4095");
    std::shared_ptr<si::Output> output;
    ASSERT_EQ(adapter->enum_outputs(0, output), si::DXGI_ERROR_NOT_FOUND);
    EXPECT_EQ(d3d::com_error(si::DXGI_ERROR_NOT_FOUND).to_string(),
              si::dxgi_message(si::DXGI_ERROR_NOT_FOUND) + ": the X display :4095 could not be opened")
        << "a failure read at once names the display";

    ASSERT_EQ(adapter->enum_outputs(0, output), si::DXGI_ERROR_NOT_FOUND);  // taken for the end of the list
    for (const si::HRESULT later : {si::E_FAIL, si::DXGI_ERROR_NOT_FOUND}) {
        EXPECT_EQ(d3d::com_error(later).to_string(), si::dxgi_message(later));
    }
}

}  // namespace
