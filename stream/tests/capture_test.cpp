// The screen capture's state machine on a scripted screen: new images, nothing new, lost
// duplications made again, and the failures and their texts.
#include <gtest/gtest.h>

#include <chrono>

#include "stream/log.hpp"
#include "stream/tests/support/capture_double.hpp"
#include "stream/windows/capture.hpp"

namespace {

using namespace ombrafell_stream;
using namespace ombrafell_stream::windows;
using ombrafell_test::ScreenScript;
using ombrafell_test::solid_texture;
namespace si = ombrafell_stream::windows::stand_in;

d3d::CaptureDevice scripted_device(std::shared_ptr<ScreenScript> script) {
    d3d::CaptureDevice device;
    (void)si::d3d11_create_device(device.device, device.context);
    device.adapter = std::make_shared<ombrafell_test::ScriptedAdapter>(std::move(script));
    return device;
}

ScreenScript::Frame image(std::uint32_t bgra = 0xFF102030) { return {si::S_OK, 1, solid_texture(64, 32, bgra)}; }

TEST(Capture, OpensTheScreenWithEightBitDuplicationAndReadsTheModeOnce) {
    auto script = std::make_shared<ScreenScript>();
    script->mode = {1280, 720};
    auto capture = capture::Capture::create(scripted_device(script), 0);
    ASSERT_TRUE(capture) << capture.error().to_string();
    EXPECT_TRUE((*capture)->eight_bit());
    EXPECT_EQ((*capture)->width(), 1280u);
    EXPECT_EQ((*capture)->height(), 720u);
    EXPECT_FALSE((*capture)->holding());

    // A mode change seen by a later duplication does not change the size read at opening.
    script->frames = {{si::DXGI_ERROR_ACCESS_LOST, 0, nullptr}};
    script->mode = {1024, 768};
    ASSERT_TRUE((*capture)->next(5));
    ASSERT_TRUE((*capture)->next(5));
    EXPECT_EQ(script->duplications_8bit, 2);
    EXPECT_EQ((*capture)->width(), 1280u);
}

TEST(Capture, FallsBackToTheOlderDuplicationWithoutOutput5) {
    auto script = std::make_shared<ScreenScript>();
    script->output5 = false;
    auto capture = capture::Capture::create(scripted_device(script), 0);
    ASSERT_TRUE(capture) << capture.error().to_string();
    EXPECT_FALSE((*capture)->eight_bit());
    EXPECT_EQ(script->duplications_older, 1);

    // That duplication delivering another format fails with the format as a number.
    script->frames = {image(), {si::S_OK, 1, solid_texture(64, 32, 0, si::DXGI_FORMAT_R16G16B16A16_FLOAT)}};
    ASSERT_TRUE((*capture)->next(5));
    auto failed = (*capture)->next(5);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "the desktop image is in format 10 (HDR?); this test needs 8-bit colour");
}

TEST(Capture, OpeningFailures) {
    struct Case {
        const char* name;
        std::uint32_t index;
        std::deque<si::HRESULT> duplicate_results;
        std::string outermost;
    };
    const Case cases[] = {
        {"no such screen", 1, {}, "screen 1 is not connected to this graphics card"},
        {"neither duplication works",
         0,
         {si::DXGI_ERROR_UNSUPPORTED, si::E_ACCESSDENIED},
         "starting Desktop Duplication (is this the graphics card the screen is plugged into?)"},
    };
    for (const auto& c : cases) {
        auto script = std::make_shared<ScreenScript>();
        script->duplicate_results = c.duplicate_results;
        auto capture = capture::Capture::create(scripted_device(script), c.index);
        ASSERT_FALSE(capture) << c.name;
        ASSERT_EQ(capture.error().chain().size(), 2u) << c.name;
        EXPECT_EQ(capture.error().chain()[0], c.outermost) << c.name;
    }
    // The second failure is the one reported when both duplications fail.
    auto script = std::make_shared<ScreenScript>();
    script->duplicate_results = {si::DXGI_ERROR_UNSUPPORTED, si::E_ACCESSDENIED};
    auto capture = capture::Capture::create(scripted_device(script), 0);
    EXPECT_EQ(capture.error().chain()[1], "access is denied (0x80070005)");
}

TEST(Capture, HandsOutNewImagesAndHoldsThemUntilReleased) {
    auto script = std::make_shared<ScreenScript>();
    script->frames = {image(0xFF0000FF), image(0xFF00FF00)};
    auto capture = capture::Capture::create(scripted_device(script), 0).take();

    auto first = capture->next(5);
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_NE(*first, nullptr);
    EXPECT_EQ(reinterpret_cast<const std::uint32_t*>((*first)->pixels)[0], 0xFF0000FFu);
    EXPECT_TRUE(capture->holding());

    // The next call releases the held frame before acquiring.
    auto second = capture->next(5);
    ASSERT_TRUE(second && *second != nullptr);
    EXPECT_EQ(script->releases, 1);

    // Releasing twice, or with nothing held, does nothing more.
    capture->release();
    capture->release();
    EXPECT_EQ(script->releases, 2);
    EXPECT_FALSE(capture->holding());

    // Nothing new within the wait.
    auto none = capture->next(5);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
}

TEST(Capture, NothingNewForPointerOnlyUpdatesAndTimeOuts) {
    auto script = std::make_shared<ScreenScript>();
    script->frames = {{si::S_OK, 0, solid_texture(64, 32, 0)}, {si::DXGI_ERROR_WAIT_TIMEOUT, 0, nullptr}};
    auto capture = capture::Capture::create(scripted_device(script), 0).take();
    for (int i = 0; i < 2; ++i) {
        auto none = capture->next(5);
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, nullptr);
        EXPECT_FALSE(capture->holding());
    }
    // The pointer-only frame was released at once.
    EXPECT_EQ(script->releases, 1);
    EXPECT_EQ(script->held, 0);
}

TEST(Capture, AcquireFailures) {
    struct Case {
        const char* name;
        ScreenScript::Frame frame;
        std::string text;
    };
    const Case cases[] = {
        {"device removed",
         {si::DXGI_ERROR_DEVICE_REMOVED, 0, nullptr},
         "capturing the screen: the video card has been physically removed from the system (0x887A0005)"},
        {"no desktop resource", {si::S_OK, 1, nullptr}, "no desktop image returned"},
    };
    for (const auto& c : cases) {
        auto script = std::make_shared<ScreenScript>();
        script->frames = {c.frame};
        auto capture = capture::Capture::create(scripted_device(script), 0).take();
        auto failed = capture->next(5);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error().to_string(), c.text) << c.name;
    }
}

TEST(Capture, ALostDuplicationIsMadeAgainByItself) {
    auto script = std::make_shared<ScreenScript>();
    auto capture = capture::Capture::create(scripted_device(script), 0).take();
    script->frames = {image(), {si::DXGI_ERROR_ACCESS_LOST, 0, nullptr}};
    ASSERT_TRUE(capture->next(5));

    // Lost: nothing, and no duplication until the next call makes one.
    auto lost = capture->next(5);
    ASSERT_TRUE(lost);
    EXPECT_EQ(*lost, nullptr);
    EXPECT_FALSE(capture->duplicated());

    // The next two attempts to duplicate fail: nothing, and still no duplication.
    script->duplicate_results = {si::E_ACCESSDENIED, si::E_ACCESSDENIED};
    for (int i = 0; i < 2; ++i) {
        auto none = capture->next(0);
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, nullptr);
        EXPECT_FALSE(capture->duplicated());
    }

    // Then it duplicates again and images come without anything done by the caller.
    script->frames = {image(0xFFABCDEF)};
    auto back = capture->next(5);
    ASSERT_TRUE(back);
    ASSERT_NE(*back, nullptr);
    EXPECT_EQ(reinterpret_cast<const std::uint32_t*>((*back)->pixels)[0], 0xFFABCDEFu);
    EXPECT_EQ(script->duplications_8bit, 4);
}

TEST(Capture, AnImageInAnotherFormatFromEightBitDuplicationDuplicatesAgain) {
    auto script = std::make_shared<ScreenScript>();
    auto capture = capture::Capture::create(scripted_device(script), 0).take();
    script->frames = {{si::S_OK, 1, solid_texture(64, 32, 0, si::DXGI_FORMAT_R10G10B10A2_UNORM)}, image()};
    auto none = capture->next(5);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    EXPECT_FALSE(capture->duplicated());
    EXPECT_EQ(script->held, 0);
    auto back = capture->next(5);
    ASSERT_TRUE(back && *back != nullptr);
    EXPECT_EQ(script->duplications_8bit, 2);
}

// A duplication that is lost again as soon as it is made must not turn the pipeline's loop
// into a busy one: each attempt waits like one whose duplication cannot be made, and the
// streak is reported once.
TEST(Capture, ADuplicationThatKeepsFailingIsRetriedAtTheWaitsPaceWithOneWarning) {
    auto script = std::make_shared<ScreenScript>();
    auto capture = capture::Capture::create(scripted_device(script), 0).take();
    script->frames = {image()};
    ASSERT_TRUE(capture->next(5));
    script->then = {si::DXGI_ERROR_ACCESS_LOST, 0, nullptr};

    logging::Capture log;
    constexpr int calls = 21;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        auto none = capture->next(50);
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, nullptr);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Every attempt after the first was on a new duplication, and waited 10 ms.
    EXPECT_GE(took, std::chrono::milliseconds(10 * (calls / 2)));
    EXPECT_EQ(log.find("the screen's duplication failed; making it again").size(), 1u);

    // A frame ends the streak; the next loss is a new streak with its own warning.
    script->frames = {{si::S_OK, 1, solid_texture(64, 32, 0)}};
    script->then = {si::DXGI_ERROR_WAIT_TIMEOUT, 0, nullptr};
    while (script->frames.size() == 1) ASSERT_TRUE(capture->next(5));
    EXPECT_TRUE(log.contains("capturing the screen again"));
    script->frames = {{si::DXGI_ERROR_ACCESS_LOST, 0, nullptr}};
    ASSERT_TRUE(capture->next(5));
    EXPECT_EQ(log.find("the screen's duplication failed; making it again").size(), 2u);
}

}  // namespace
