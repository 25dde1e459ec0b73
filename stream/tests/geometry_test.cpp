/*
 * Tests the stream size and letterbox helpers against tables of worked cases. `stream_size_within`
 * caps the height at both the wanted and the source height, keeps the source aspect, and aligns
 * the width to 64 and the height to 8. A width cap lowers the height step by step until the width
 * fits. `fit` centres the picture in the area, with bars on whichever sides are left over.
 */
#include "stream/geometry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace ombrafell_stream::geometry {
namespace {

TEST(GeometryStreamSize, FollowsTheSourceWithinTheCaps) {
    struct Case {
        std::uint32_t sw, sh, wanted;
        std::optional<std::uint32_t> max_width;
        Size expected;
    };
    // 1920·1000/1080 ≈ 1777.8 rounds to the nearest multiple of 64, which is 1792, while
    // 1366·720/768 ≈ 1280.6 gives 1280. Heights never go below 8 or widths below 64. 40x30 drops
    // to height 24 because 32 would exceed the source. For the cap of 2048 on 3440x1440, height
    // 864 gives a width of 2064, which rounds to 2048. A width beyond 32 bits settles at the
    // largest multiple of 64 that fits.
    const Case cases[] = {
        {1920, 1080, 1080, std::nullopt, {1920, 1080}},
        {1920, 1080, 720, std::nullopt, {1280, 720}},
        {1920, 1080, 1000, std::nullopt, {1792, 1000}},
        {1920, 1080, 2160, std::nullopt, {1920, 1080}},
        {1920, 1080, 4, std::nullopt, {64, 8}},
        {2560, 1440, 1080, std::nullopt, {1920, 1080}},
        {1366, 768, 720, std::nullopt, {1280, 720}},
        {1280, 1024, 1080, std::nullopt, {1280, 1024}},
        {3840, 2160, 2160, std::nullopt, {3840, 2160}},
        {3840, 2160, 2160, 2048, {2048, 1152}},
        {3440, 1440, 1440, 2048, {2048, 864}},
        {7680, 4320, 4320, 2048, {2048, 1152}},
        {40, 30, 720, std::nullopt, {64, 24}},
        {0, 0, 720, std::nullopt, {64, 8}},
        // A cap that the smallest height cannot meet ends the search at the bottom.
        {8000, 16, 16, 64, {4032, 8}},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 64, {64, 64}},
        {0xFFFFFFFF, 1, 0xFFFFFFFF, std::nullopt, {4294967232u, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " wanted " << c.wanted << " max "
                                        << c.max_width.value_or(0));
        const Size got = stream_size_within(c.sw, c.sh, c.wanted, c.max_width);
        EXPECT_EQ(got.width, c.expected.width);
        EXPECT_EQ(got.height, c.expected.height);
        EXPECT_EQ(got.width % 64, 0u);
        EXPECT_EQ(got.height % 8, 0u);
    }
}

TEST(GeometryFit, CentresWithBars) {
    struct Case {
        std::uint32_t pw, ph, aw, ah;
        Rect expected;
    };
    // 1920x1080 in 1280x1024 gives height 1280·1080/1920 = 720 and y = (1024 − 720)/2 = 152. An
    // empty picture fits as a square. Heights round down, so 1281x721 gives 720 with a zero
    // offset.
    const Case cases[] = {
        {1920, 1080, 1280, 720, {0, 0, 1280, 720}},
        {1920, 1080, 1280, 1024, {0, 152, 1280, 720}},
        {1920, 1080, 2560, 1080, {320, 0, 1920, 1080}},
        {1280, 1024, 1920, 1080, {285, 0, 1350, 1080}},
        {0, 0, 800, 600, {100, 0, 600, 600}},
        {1920, 1080, 1281, 721, {0, 0, 1281, 720}},
        {1920, 1080, 0, 0, {0, 0, 0, 0}},
        {0xFFFFFFFF, 1, 0xFFFFFFFF, 0xFFFFFFFF, {0, 2147483647, 0xFFFFFFFF, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pw << "x" << c.ph << " in " << c.aw << "x" << c.ah);
        EXPECT_EQ(fit(c.pw, c.ph, c.aw, c.ah), c.expected);
    }
}

}  // namespace
}  // namespace ombrafell_stream::geometry
