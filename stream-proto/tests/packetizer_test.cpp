/*
 * Tests the packetizer, which splits a frame into 1024-byte data shards, always at least one and
 * zero-filled at the end. It adds ceil(data × percent / 100) parity shards made by the
 * Reed-Solomon coder and wraps each shard in a header carrying the frame's fields and the shard's
 * position. The tests cover shard counts, payload layout, header fields, parity against
 * rs::encode, and the size limits. They also check producible, which says whether the counts
 * received for a length could have come from some percentage.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream-proto/packetizer.hpp"
#include "stream-proto/rs/coder.hpp"

namespace ombrafell_stream_proto::packetizer {
namespace {

using packet::kHeaderBytes;
using packet::kPacketBytes;
using packet::kShardBytes;
using packet::PacketHeader;

// A fixed, non-constant byte pattern, so misplaced or lost bytes show up when payloads are
// compared.
std::vector<std::uint8_t> frame_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return v;
}

// Worked counts: 1025 bytes need 2 data shards, and an empty frame still uses one. 11 × 1024 bytes
// at 10% gives ceil(1.1) = 2 parity shards. The percentage is a 16-bit value: 5 data shards at
// 65535% gives ceil(3276.75) = 3277 parity shards.
TEST(Packetize, ShardCounts) {
    const struct {
        std::size_t length;
        std::uint16_t percent;
        std::uint16_t data, parity;
    } cases[] = {
        {0, 10, 1, 1},         {0, 0, 1, 0},           {1, 0, 1, 0},
        {1024, 0, 1, 0},       {1025, 0, 2, 0},        {25 * 1024, 10, 25, 3},
        {10 * 1024, 10, 10, 1}, {11 * 1024, 10, 11, 2}, {10 * 1024 - 1, 1, 10, 1},
        {100 * 1024, 100, 100, 100}, {3 * 1024, 200, 3, 6}, {5000, 65535, 5, 3277},
    };
    for (const auto& c : cases) {
        const auto data = frame_bytes(c.length);
        auto r = Packetizer{c.percent}.packetize(EncodedFrame{data});
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_EQ(r->size(), std::size_t{c.data} + c.parity) << c.length << " at " << c.percent;
        // Every packet is full size, decodes, and carries its position as the shard index, data
        // shards first and parity after.
        for (std::size_t k = 0; k < r->size(); ++k) {
            const auto& p = (*r)[k];
            ASSERT_EQ(p.size(), kPacketBytes);
            auto h = PacketHeader::decode(p);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->header.shard_index, k);
            EXPECT_EQ(h->header.data_shards, c.data);
            EXPECT_EQ(h->header.parity_shards, c.parity);
            EXPECT_EQ(h->header.frame_length, c.length);
        }
    }
}

// With 0% there is no parity, so the payloads joined in order are the frame bytes followed by
// zeros up to a shard boundary.
TEST(Packetize, DataShardsCarryTheFrameWithZeroFill) {
    for (std::size_t length : {0, 1, 1023, 1024, 1025, 5000}) {
        const auto data = frame_bytes(length);
        auto r = Packetizer{0}.packetize(EncodedFrame{data});
        ASSERT_TRUE(r);
        std::vector<std::uint8_t> joined;
        for (const auto& p : *r) joined.insert(joined.end(), p.begin() + kHeaderBytes, p.end());
        ASSERT_EQ(joined.size(), r->size() * kShardBytes);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), joined.begin())) << length;
        EXPECT_TRUE(std::all_of(joined.begin() + length, joined.end(), [](auto b) { return b == 0; })) << length;
    }
    // 1025 bytes: the second shard holds one frame byte and 1023 zeros.
    const auto data = frame_bytes(1025);
    auto r = Packetizer{0}.packetize(EncodedFrame{data});
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[1][kHeaderBytes], data[1024]);
}

// 3000 bytes at 50% gives 3 data and ceil(1.5) = 2 parity shards. Parity packets carry the frame's
// fields as well.
TEST(Packetize, HeaderFieldsComeFromTheFrame) {
    const auto data = frame_bytes(3000);
    EncodedFrame f{data, true, 0xFFFFFFFF, 123456789012ull, 4294967295u, {1, 2, 3, 4}};
    auto r = Packetizer{50}.packetize(f);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 5u);
    for (const auto& p : *r) {
        auto h = PacketHeader::decode(p);
        ASSERT_TRUE(h);
        EXPECT_TRUE(h->header.keyframe);
        EXPECT_EQ(p[1], 1);  // no other flag bit
        EXPECT_EQ(h->header.frame_number, 0xFFFFFFFFu);
        EXPECT_EQ(h->header.capture_us, 123456789012ull);
        EXPECT_EQ(h->header.host_us, 4294967295u);
        EXPECT_EQ(h->header.content, (ContentRect{1, 2, 3, 4}));
    }
    // The same frame without the keyframe flag gives a flags byte of 0.
    f.keyframe = false;
    auto r2 = Packetizer{0}.packetize(f);
    EXPECT_EQ((*r2)[0][1], 0);
}

// 7 × 1024 + 100 bytes needs 8 data shards, and 30% gives ceil(2.4) = 3 parity. Re-encoding the
// data payloads with rs::encode must reproduce each parity payload byte for byte.
TEST(Packetize, ParityShardsAreTheCodersRecoveryShards) {
    const auto data = frame_bytes(7 * 1024 + 100);
    auto r = Packetizer{30}.packetize(EncodedFrame{data});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 8u + 3u);
    std::vector<std::vector<std::uint8_t>> shards;
    for (std::size_t i = 0; i < 8; ++i) shards.emplace_back((*r)[i].begin() + kHeaderBytes, (*r)[i].end());
    std::vector<std::span<const std::uint8_t>> spans(shards.begin(), shards.end());
    auto rec = rs::encode(8, 3, spans);
    ASSERT_TRUE(rec);
    for (std::size_t j = 0; j < 3; ++j)
        EXPECT_TRUE(std::equal((*rec)[j].begin(), (*rec)[j].end(), (*r)[8 + j].begin() + kHeaderBytes));
}

TEST(Packetize, SizeLimits) {
    // The largest frame that fits, and one byte more. Views over one zero buffer keep
    // the test light.
    std::vector<std::uint8_t> big(kMaxFrameBytes + 1, 0);
    auto ok = Packetizer{0}.packetize(EncodedFrame{std::span(big).first(kMaxFrameBytes)});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 65535u);
    // Frees the 65535 full packets, about 69 MB, before the next large input.
    ok->clear();
    auto too_big = Packetizer{0}.packetize(EncodedFrame{big});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().to_string(), "frame of 67107841 bytes is too large");

    // Two limits apply. A parity count above 65535 is reported as "too large" even when the data
    // fits: 40000 shards at 200% would need 80000 parity, and 2000 shards at 3300% would need
    // 66000. Counts that fit in 16 bits go to the coder, which refuses 40000 + 20000 and 65535 +
    // 1311, and 1000 data with 65000 parity.
    const struct {
        std::size_t shards;
        std::uint16_t percent;
        const char* error;
    } cases[] = {
        {40000, 200, "frame of 40960000 bytes is too large"},
        {40000, 50,
         "forward error correction failed: unsupported shard counts: 40000 data and 20000 recovery shards"},
        {65535, 2, "forward error correction failed: unsupported shard counts: 65535 data and 1311 recovery shards"},
        {1000, 6500, "forward error correction failed: unsupported shard counts: 1000 data and 65000 recovery shards"},
        {2000, 3300, "frame of 2048000 bytes is too large"},
    };
    for (const auto& c : cases) {
        auto r = Packetizer{c.percent}.packetize(EncodedFrame{std::span(big).first(c.shards * kShardBytes)});
        ASSERT_FALSE(r) << c.shards;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

// 30000 data shards at 50% gives 15000 parity, so 45000 packets in all, and the last has index
// 44999.
TEST(Packetize, LargeAcceptedCounts) {
    // 30,000 data shards with 15,000 parity shards are within the coder's rule.
    std::vector<std::uint8_t> big(30000 * kShardBytes, 0x11);
    auto r = Packetizer{50}.packetize(EncodedFrame{big});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->size(), 45000u);
    auto h = PacketHeader::decode(r->back());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->header.shard_index, 44999);
}

// `producible` answers exactly for the counts that some percentage gives for a length.
TEST(Packetize, ProducibleCountsAreExactlyThoseOfSomePercentage) {
    // For each data count, marks every parity count that some percentage from 1 to 65535 yields
    // and the coder accepts, plus 0 for 0%. producible must agree on all 65536 parity values.
    for (std::uint16_t data : {1, 2, 3, 99, 100, 101, 1000, 30000, 65535}) {
        std::vector<bool> made(65536, false);
        made[0] = true;
        for (std::uint64_t percent = 1; percent <= 65535; ++percent) {
            const std::uint64_t parity = (data * percent + 99) / 100;
            if (parity <= 65535 && rs::counts_supported(data, parity)) made[parity] = true;
        }
        // One byte short of data full shards needs exactly data shards; for example, 3 data shards
        // gives 3071 bytes.
        const std::uint32_t length = std::uint32_t{data} * kShardBytes - 1;
        for (std::uint32_t parity = 0; parity <= 65535; ++parity) {
            ASSERT_EQ(producible(length, data, static_cast<std::uint16_t>(parity)), made[parity])
                << data << " data, " << parity << " parity";
        }
    }
    // The data count is the one the length needs.
    EXPECT_TRUE(producible(0, 1, 0));
    // An empty frame needs exactly one data shard. 1025 bytes need 2, and 2 data with 1 parity
    // comes from any percentage from 1 to 50. 1024 bytes need only one data shard, so 2 is refused
    // there, and so are 3 data shards for 1025 bytes.
    EXPECT_FALSE(producible(0, 2, 0));
    EXPECT_TRUE(producible(1025, 2, 1));
    EXPECT_FALSE(producible(1024, 2, 1));
    EXPECT_FALSE(producible(1025, 3, 1));
}

}  // namespace
}  // namespace ombrafell_stream_proto::packetizer
