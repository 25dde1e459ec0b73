#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "stream-proto/packetizer.hpp"
#include "stream-proto/reassembler.hpp"

namespace ombrafell_stream_proto {
namespace {

using packetizer::EncodedFrame;
using packetizer::Packetizer;
using reassembler::Reassembler;

// Mostly small frames, some medium and a few large ones, so that every shard count
// regime is met while the run stays quick under the sanitizers.
std::size_t random_length(std::mt19937_64& rng) {
    const unsigned kind = rng() % 100;
    if (kind < 60) return rng() % 3000;
    if (kind < 97) return 3000 + rng() % 40000;
    return 40000 + rng() % 200000;
}

std::uint16_t random_percent(std::mt19937_64& rng) {
    const unsigned kind = rng() % 10;
    if (kind == 0) return 0;
    if (kind == 1) return static_cast<std::uint16_t>(100 + rng() % 200);
    return static_cast<std::uint16_t>(1 + rng() % 60);
}

// Packetizes frames of random sizes and parity, loses up to the parity count of each
// (data and parity alike), shuffles the rest, and expects every frame back byte for
// byte. Every seventh frame loses one packet more than parity covers and must count as
// lost instead. Frame numbers cross the u32 wrap.
TEST(RoundTrip, RandomLossAndReorder) {
    std::mt19937_64 rng(20240601);
    Reassembler r;
    const std::uint32_t first = 0xFFFFFFFFu - 4000;
    std::size_t returned = 0, expected_returned = 0;
    std::uint64_t expected_lost = 0;
    std::size_t repaired = 0;

    for (std::uint32_t i = 0; i < 10000; ++i) {
        const std::uint32_t number = first + i;
        std::vector<std::uint8_t> data(random_length(rng));
        for (std::size_t k = 0; k < data.size(); k += 8) {
            const std::uint64_t word = rng();
            std::memcpy(data.data() + k, &word, std::min<std::size_t>(8, data.size() - k));
        }
        const Packetizer packetizer{random_percent(rng)};
        EncodedFrame frame{data, (i % 30) == 0, number, 1000ull * i, i, {}};
        auto packets = packetizer.packetize(frame);
        ASSERT_TRUE(packets) << packets.error().to_string();

        auto header = packet::PacketHeader::decode(packets->front());
        ASSERT_TRUE(header);
        const std::size_t n = header->header.data_shards, m = header->header.parity_shards;
        ASSERT_EQ(packets->size(), n + m);

        // The last frame is never sabotaged, so that its completion settles the count.
        const bool sabotage = i % 7 == 3 && i != 9999;
        const std::size_t lose = sabotage ? m + 1 : (m == 0 ? 0 : rng() % (m + 1));
        std::shuffle(packets->begin(), packets->end(), rng);
        packets->resize(packets->size() - lose);
        if (sabotage) {
            if (!packets->empty()) ++expected_lost;  // a frame never seen is not counted
        } else {
            ++expected_returned;
        }

        bool completed = false;
        for (std::size_t k = 0; k < packets->size(); ++k) {
            auto out = r.push_at((*packets)[k], i);
            ASSERT_TRUE(out) << out.error().to_string();
            if (!out->has_value()) continue;
            ASSERT_FALSE(sabotage) << "frame " << number;
            ASSERT_FALSE(completed);
            completed = true;
            const auto& got = (*out)->frame;
            ASSERT_EQ(got.frame_number, number);
            ASSERT_EQ(got.data, data) << "frame " << number << " n " << n << " m " << m << " lost " << lose;
            EXPECT_EQ(got.keyframe, frame.keyframe);
            EXPECT_EQ(got.capture_us, frame.capture_us);
            EXPECT_EQ(got.host_us, frame.host_us);
            EXPECT_EQ((*out)->first_arrival_us, i);
            ++returned;
            if (got.repaired) ++repaired;
        }
        ASSERT_EQ(completed, !sabotage) << "frame " << number;
    }
    EXPECT_EQ(returned, expected_returned);
    EXPECT_EQ(r.lost(), expected_lost);
    EXPECT_EQ(r.pending_frames(), 0u);
    EXPECT_GT(repaired, 1000u);
    EXPECT_EQ(r.last(), first + 9999);
}

}  // namespace
}  // namespace ombrafell_stream_proto
