// Random and mutated packets against every decoder: nothing crashes or trips the sanitizers,
// and each decoder still decodes a good stream afterwards.
#include <random>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "stream/ffmpeg/decoder.hpp"
#include "stream/ffmpeg/encoder.hpp"
#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/tests/support/pictures.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/vk/device.hpp"

namespace ombrafell_stream::ffmpeg {
namespace {

using codec::Codec;
using ombrafell_test::Bytes;

constexpr std::uint32_t width = 128;
constexpr std::uint32_t height = 72;
// Decode calls in the fuzzing loop; the fixed seed makes every run see the same sequence.
constexpr int rounds = 10000;

// Damaged versions of real packets, and bytes that are no packet at all.
class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : random_(seed) {}

    // Draws 0 to 9. A 0, one time in ten, gives an unchanged packet; 1 or 2 give up to 599 random
    // bytes; the other seven give a mutated copy. packets must not be empty, because pick(0)
    // returns 0 and index 0 is then read.
    Bytes next(const std::vector<Bytes>& packets) {
        switch (pick(10)) {
            case 0: return packets[pick(packets.size())];  // a good one now and then moves the state on
            case 1:
            case 2: return noise(pick(600));
            default: return mutate(packets[pick(packets.size())]);
        }
    }

private:
    // An n of 0 returns 0 instead of building a distribution over 0 to n - 1, which would wrap to
    // the largest size_t.
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(pick(256)); }
    Bytes noise(std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = byte();
        return b;
    }
    // Applies one to eight edits and stops early once the packet is empty, since every edit
    // indexes or resizes within it.
    Bytes mutate(Bytes b) {
        const std::size_t changes = 1 + pick(8);
        for (std::size_t i = 0; i < changes && !b.empty(); ++i) {
            switch (pick(5)) {
                case 0: b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
                case 1: b[pick(b.size())] = byte(); break;
                // Truncates to a random length below the current one, possibly zero.
                case 2: b.resize(pick(b.size())); break;
                case 3: {
                    auto extra = noise(1 + pick(32));
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), extra.begin(), extra.end());
                    break;
                }
                default: {
                    // from is below the size and n is at most size minus from, so the chunk,
                    // possibly empty, stays in range. It is copied out before the insert, because
                    // the insert may reallocate b.
                    const std::size_t from = pick(b.size()), n = pick(b.size() - from + 1);
                    Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), chunk.begin(), chunk.end());
                }
            }
        }
        return b;
    }
    std::mt19937 random_;
};

class DecoderFuzz : public ombrafell_test::VulkanDeviceTest, public ::testing::WithParamInterface<Codec> {};

TEST_P(DecoderFuzz, SurvivesDamagedPacketsAndDecodesAGoodStreamAfter) {
    const Codec codec = GetParam();
    std::vector<Bytes> packets;
    std::vector<ombrafell_test::Picture> sources;
    {
        auto pool = FramePool::create(*vulkan_, width, height);
        ASSERT_TRUE(pool);
        auto encoder = Encoder::open(codec, *pool, width, height, 30, 500);
        ASSERT_TRUE(encoder) << encoder.error().to_string();
        for (int i = 0; i < 6; ++i) {
            sources.push_back(ombrafell_test::moving_picture(width, height, i));
            auto frame = pool->upload(width, height, sources.back().luma, sources.back().chroma);
            ASSERT_TRUE(frame);
            // Frames 0 and 3 are flagged; the final check decodes from packet 3 onward and relies
            // on packet 3 standing on its own.
            ASSERT_TRUE(encoder->encode(*frame, i * 33333, i == 0 || i == 3,
                                        [&](std::span<const std::uint8_t> b, bool) { packets.emplace_back(b.begin(), b.end()); }));
        }
    }
    ASSERT_EQ(packets.size(), 6u);

    auto decoder = Decoder::open(codec, *vulkan_, false);
    ASSERT_TRUE(decoder) << decoder.error().to_string();
    // The seed differs per codec but is fixed, so each codec's run is repeatable.
    Mutator mutator(0x5EED0000u + static_cast<std::uint32_t>(codec));
    int pictures = 0;
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);  // thousands of complaints about the damage
    for (int i = 0; i < rounds; ++i) {
        auto r = decoder->decode(mutator.next(packets));
        // Counts rounds where decode succeeded and yielded a picture; errors are expected and
        // ignored.
        if (r && *r) ++pictures;
    }
    // Restores the earlier level so that later tests keep their logging.
    av_log_set_level(level);
    std::cerr << pictures << " of " << rounds << " packets gave a picture\n";
    EXPECT_GT(pictures, 0) << "some packets were good";

    auto pool = FramePool::create(*vulkan_, width, height);
    ASSERT_TRUE(pool);
    // After the damage, packets 3 to 5 must each decode, give a picture and match their source
    // luma at 30 dB PSNR or better.
    for (int i = 3; i < 6; ++i) {
        auto r = decoder->decode(packets[static_cast<std::size_t>(i)]);
        ASSERT_TRUE(r) << i << ": " << r.error().to_string();
        ASSERT_TRUE(*r) << i;
        ombrafell_test::Picture back;
        ASSERT_TRUE(pool->download(decoder->frame(), width, height, back.luma, back.chroma));
        EXPECT_GE(ombrafell_test::psnr(back.luma, sources[static_cast<std::size_t>(i)].luma), 30.0) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecoderFuzz, ::testing::Values(Codec::h264, Codec::hevc, Codec::av1),
                         [](const auto& info) { return std::string(codec::name(info.param)); });

}  // namespace
}  // namespace ombrafell_stream::ffmpeg
