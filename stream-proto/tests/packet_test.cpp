/*
 * Checks the wire codec of one stream packet against a reference built by hand. raw_packet writes
 * each field little-endian at its fixed offset, and the tests feed such buffers to
 * PacketHeader::decode, compare encode's output with them, and round-trip the two. Decoding is
 * expected to run its checks in a fixed order: packet size, then version (only 2 passes), then
 * shard index against the counts, then frame length against the data shards. The first check that
 * fails names the error. The keyframe bit, the fallback in ContentRect::within and the ProtoError
 * texts are covered as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stream-proto/packet.hpp"

namespace ombrafell_stream_proto::packet {
namespace {

// A 1060-byte packet laid out field by field, independently of PacketHeader::write.
std::vector<std::uint8_t> raw_packet(std::uint8_t version, std::uint8_t flags, std::uint16_t index,
                                     std::uint16_t data, std::uint16_t parity, std::uint32_t frame,
                                     std::uint32_t length, std::uint64_t capture = 0,
                                     std::uint32_t host = 0, ContentRect rect = {}) {
    // Starts zero-filled at the full packet size; the size tests later trim or extend this buffer.
    std::vector<std::uint8_t> p(kPacketBytes, 0);
    // Writes v low byte first over width bytes; for example put(8, 0xDEADBEEF, 4) stores EF BE AD
    // DE at offsets 8 to 11.
    auto put = [&](std::size_t off, std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) p[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    p[0] = version;
    p[1] = flags;
    put(2, index, 2);
    put(4, data, 2);
    put(6, parity, 2);
    put(8, frame, 4);
    put(12, length, 4);
    put(16, capture, 8);
    put(24, host, 4);
    put(28, rect.x, 2);
    put(30, rect.y, 2);
    put(32, rect.width, 2);
    put(34, rect.height, 2);
    // Fills the shard area after the header with a varying pattern rather than zeros.
    for (std::size_t i = 0; i < kShardBytes; ++i) p[kHeaderBytes + i] = static_cast<std::uint8_t>(i * 7 + 3);
    return p;
}

// Turns a decode result into "ok" or its error text, so one string comparison covers success and
// every kind of failure.
std::string decode_error(const std::vector<std::uint8_t>& p) {
    auto r = PacketHeader::decode(p);
    return r ? std::string("ok") : r.error().to_string();
}

// Where it can, each case makes an early check fail together with later ones, which shows that the
// early check wins. The "size checked before version" case drops one byte from a version-1 packet
// that also has a bad index and length, and it still reports the wrong size.
TEST(PacketDecode, ChecksInOrder) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> packet;
        const char* expected;
    };
    // Starts from a valid version-2 packet with one data shard, so only its size is wrong.
    auto sized = [](std::size_t n) {
        auto p = raw_packet(2, 0, 0, 1, 0, 0, 0);
        p.resize(n, 0);
        return p;
    };
    // Index rule: with 5 data and 2 parity shards, index 6 passes and 7 fails, and zero data
    // shards fail even when parity is present. Length rule: 3 data shards hold up to 3072 bytes,
    // so 3073 fails. 65535 shards hold 67107840 bytes, which still fits in 32 bits, and 0xFFFFFFFF
    // is over that limit.
    const std::vector<Case> cases = {
        {"1059 bytes", sized(1059), "malformed packet: wrong packet size"},
        {"1061 bytes", sized(1061), "malformed packet: wrong packet size"},
        {"empty", sized(0), "malformed packet: wrong packet size"},
        {"size checked before version", [] { auto p = raw_packet(1, 0, 9, 0, 0, 0, 99999); p.pop_back(); return p; }(),
         "malformed packet: wrong packet size"},
        {"version 1", raw_packet(1, 0, 0, 1, 0, 0, 0), "unsupported protocol version 1"},
        {"version 255", raw_packet(255, 0, 0, 1, 0, 0, 0), "unsupported protocol version 255"},
        {"version before counts", raw_packet(3, 0, 5, 0, 0, 0, 0xFFFFFFFF), "unsupported protocol version 3"},
        {"zero data shards, index 0", raw_packet(2, 0, 0, 0, 0, 0, 0), "malformed packet: shard index out of range"},
        {"zero data shards with parity", raw_packet(2, 0, 0, 0, 5, 0, 0), "malformed packet: shard index out of range"},
        {"index equal to total", raw_packet(2, 0, 7, 5, 2, 0, 0), "malformed packet: shard index out of range"},
        {"index one less than total", raw_packet(2, 0, 6, 5, 2, 0, 0), "ok"},
        {"index past counts with max counts", raw_packet(2, 0, 65535, 65535, 0, 0, 0), "malformed packet: shard index out of range"},
        {"index within wide total", raw_packet(2, 0, 65535, 65535, 65535, 0, 0), "ok"},
        {"index checked before length", raw_packet(2, 0, 3, 2, 1, 0, 0xFFFFFFFF), "malformed packet: shard index out of range"},
        {"length exactly shards", raw_packet(2, 0, 0, 3, 0, 0, 3 * 1024), "ok"},
        {"length one past shards", raw_packet(2, 0, 0, 3, 0, 0, 3 * 1024 + 1), "malformed packet: frame length exceeds its shards"},
        {"empty frame", raw_packet(2, 0, 0, 1, 0, 0, 0), "ok"},
        {"max length, max shards", raw_packet(2, 0, 0, 65535, 0, 0, 65535u * 1024), "ok"},
        {"u32 max length", raw_packet(2, 0, 0, 65535, 0, 0, 0xFFFFFFFF), "malformed packet: frame length exceeds its shards"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.packet), c.expected) << c.what;
}

// Tries every length from 0 to one past full size, made by truncating or zero-padding a valid
// packet; only kPacketBytes decodes.
TEST(PacketDecode, EveryTruncationIsRefused) {
    auto full = raw_packet(2, 1, 0, 1, 1, 7, 10);
    for (std::size_t n = 0; n <= full.size() + 1; ++n) {
        std::vector<std::uint8_t> p(full.begin(), full.begin() + std::min(n, full.size()));
        // Adds one zero byte only in the n = size + 1 case; for shorter n the resize does nothing.
        p.resize(n, 0);
        auto r = PacketHeader::decode(p);
        EXPECT_EQ(r.ok(), n == kPacketBytes) << n;
    }
}

// Every combination of boundary values of the checked fields gives the result the rules
// predict, computed here in wide integers.
TEST(PacketDecode, FieldCombinations) {
    // Boundary values around the byte limit, the signed 16-bit limit and the unsigned 16-bit
    // limit.
    const std::uint16_t words[] = {0, 1, 2, 255, 256, 32767, 32768, 65534, 65535};
    // Lengths around one shard, around the capacity of 65535 shards, and at the signed and
    // unsigned 32-bit limits.
    const std::uint32_t lengths[] = {0, 1, 1024, 1025, 65535u * 1024, 65535u * 1024 + 1, 0x7FFFFFFF, 0xFFFFFFFF};
    // 0x82 has its top bit set, so a version read as a signed value would show up here.
    const std::uint8_t versions[] = {0, 2, 0x82};
    for (auto version : versions)
        for (auto index : words)
            for (auto data : words)
                for (auto parity : words)
                    for (auto length : lengths) {
                        // Every field that decode does not check is set to all ones, showing these
                        // fields never affect acceptance.
                        auto p = raw_packet(version, 0xFF, index, data, parity, 0xFFFFFFFF, length,
                                            ~0ull, 0xFFFFFFFF, {65535, 65535, 65535, 65535});
                        auto r = PacketHeader::decode(p);
                        std::string expected = "ok";
                        // Follows decode's order of checks. Index 65535 with 65535 data and 65535
                        // parity shards must pass, because the total of 131070 is not cut back to
                        // 16 bits.
                        if (version != 2)
                            expected = "unsupported protocol version " + std::to_string(version);
                        else if (data == 0 || std::uint32_t{index} >= std::uint32_t{data} + parity)
                            expected = "malformed packet: shard index out of range";
                        else if (std::uint64_t{data} * 1024 < length)
                            expected = "malformed packet: frame length exceeds its shards";
                        ASSERT_EQ(r ? std::string("ok") : r.error().to_string(), expected)
                            << int(version) << " " << index << " " << data << " " << parity << " " << length;
                        // On success each checked field comes back as written, and the shard view
                        // always spans kShardBytes.
                        if (r) {
                            EXPECT_EQ(r->header.shard_index, index);
                            EXPECT_EQ(r->header.data_shards, data);
                            EXPECT_EQ(r->header.parity_shards, parity);
                            EXPECT_EQ(r->header.frame_length, length);
                            EXPECT_EQ(r->shard.size(), kShardBytes);
                        }
                    }
}

// Only bit 0 of the flags byte marks a keyframe: 0xFE has every other bit set and is not one,
// while 0x81 is.
TEST(PacketDecode, KeyframeIsBitZeroOnly) {
    const struct {
        std::uint8_t flags;
        bool keyframe;
    } cases[] = {{0x00, false}, {0x01, true}, {0xFE, false}, {0xFF, true}, {0x02, false}, {0x81, true}};
    for (const auto& c : cases) {
        auto r = PacketHeader::decode(raw_packet(2, c.flags, 0, 1, 0, 0, 0));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header.keyframe, c.keyframe) << int(c.flags);
    }
}

// Each field gets distinct bytes, so a swapped or shifted offset, or a reversed byte order, would
// decode to a different value.
TEST(PacketDecode, ReadsEveryFieldAndViewsTheShard) {
    auto p = raw_packet(2, 1, 3, 4, 2, 0xDEADBEEF, 4000, 0x0102030405060708ull, 0xCAFEBABE, {1, 2, 3, 4});
    auto r = PacketHeader::decode(p);
    ASSERT_TRUE(r);
    const PacketHeader& h = r->header;
    EXPECT_EQ(h.shard_index, 3);
    EXPECT_EQ(h.data_shards, 4);
    EXPECT_EQ(h.parity_shards, 2);
    EXPECT_EQ(h.frame_number, 0xDEADBEEFu);
    EXPECT_EQ(h.frame_length, 4000u);
    EXPECT_EQ(h.capture_us, 0x0102030405060708ull);
    EXPECT_EQ(h.host_us, 0xCAFEBABEu);
    EXPECT_EQ(h.content, (ContentRect{1, 2, 3, 4}));
    EXPECT_TRUE(h.keyframe);
    // A view into the caller's buffer, not a copy.
    EXPECT_EQ(r->shard.data(), p.data() + kHeaderBytes);
    EXPECT_EQ(r->shard.size(), kShardBytes);
}

// For every rect, including all zeros and all maxima, encode writes version 2 and flag bit 0 for a
// keyframe. Its header bytes match raw_packet, and decode returns an equal header and the same
// shard bytes.
TEST(PacketEncode, LayoutAndRoundTrip) {
    std::vector<std::uint8_t> shard(kShardBytes);
    for (std::size_t i = 0; i < shard.size(); ++i) shard[i] = static_cast<std::uint8_t>(i ^ 0x5A);
    const ContentRect rects[] = {{0, 0, 0, 0}, {10, 20, 1280, 720}, {65535, 65535, 65535, 65535}, {5, 0, 0, 9}};
    for (const auto& rect : rects) {
        for (bool key : {false, true}) {
            PacketHeader h;
            h.capture_us = 0xFFFFFFFFFFFFFFFFull;
            h.content = rect;
            h.frame_number = 0xFFFFFFFF;
            h.host_us = 4294967295u;
            h.frame_length = 3 * 1024;
            h.shard_index = 4;
            h.data_shards = 3;
            h.parity_shards = 2;
            h.keyframe = key;
            auto bytes = h.encode(shard);
            ASSERT_EQ(bytes.size(), kPacketBytes);
            // The writer's layout matches the field-by-field reference, fill shard aside.
            auto ref = raw_packet(2, key ? 1 : 0, 4, 3, 2, 0xFFFFFFFF, 3 * 1024, h.capture_us, h.host_us, rect);
            // Only the header bytes are compared, because raw_packet fills its shard with a
            // different pattern.
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kHeaderBytes, ref.begin()));
            auto r = PacketHeader::decode(bytes);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->header, h);
            EXPECT_TRUE(std::equal(r->shard.begin(), r->shard.end(), shard.begin()));
        }
    }
}

// encode does not pad: its output is the header plus exactly the shard bytes given, so an empty
// shard yields a bare header of kHeaderBytes.
TEST(PacketEncode, ShortShardGivesShortBuffer) {
    PacketHeader h;
    h.data_shards = 1;
    EXPECT_EQ(h.encode({}).size(), kHeaderBytes);
    const std::uint8_t three[] = {1, 2, 3};
    auto b = h.encode(three);
    ASSERT_EQ(b.size(), kHeaderBytes + 3);
    EXPECT_EQ(b[kHeaderBytes + 2], 3);
}

// within returns the rect only when its width and height are non-zero and it fits inside the
// picture; otherwise it returns the whole picture at the origin. For example, x 641 plus width
// 1280 gives 1921, which is past 1920, so the whole picture is used.
TEST(ContentRect, WholePictureUnlessItFits) {
    const struct {
        ContentRect rect;
        ContentRect shown;
    } cases[] = {
        {{0, 0, 0, 0}, {0, 0, 1920, 1080}},
        {{10, 10, 0, 100}, {0, 0, 1920, 1080}},
        {{10, 10, 100, 0}, {0, 0, 1920, 1080}},
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
        {{100, 50, 1280, 720}, {100, 50, 1280, 720}},
        {{641, 0, 1280, 720}, {0, 0, 1920, 1080}},
        {{0, 361, 1280, 720}, {0, 0, 1920, 1080}},
        {{65535, 65535, 65535, 65535}, {0, 0, 1920, 1080}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rect.within(1920, 1080), c.shown);
}

// 67107841 is one byte past 65535 shards of 1024 bytes. fec puts the coder's own message after its
// prefix.
TEST(ProtoError, Texts) {
    EXPECT_EQ(ProtoError::malformed(ProtoError::Reason::ShardCountsChanged).to_string(),
              "malformed packet: shard counts changed within a frame");
    EXPECT_EQ(ProtoError::unsupported_version(0).to_string(), "unsupported protocol version 0");
    EXPECT_EQ(ProtoError::frame_too_large(67107841).to_string(), "frame of 67107841 bytes is too large");
    EXPECT_EQ(ProtoError::fec(rs::CoderError{"boom"}).to_string(), "forward error correction failed: boom");
}

}  // namespace
}  // namespace ombrafell_stream_proto::packet
