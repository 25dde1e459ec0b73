#include <gtest/gtest.h>

#include <vector>

#include "stream-proto/packetizer.hpp"
#include "stream-proto/reassembler.hpp"

namespace ombrafell_stream_proto::reassembler {
namespace {

using packet::kHeaderBytes;
using packet::kPacketBytes;
using packet::kShardBytes;
using packetizer::EncodedFrame;
using packetizer::Packetizer;
using Packets = std::vector<std::vector<std::uint8_t>>;

std::vector<std::uint8_t> frame_bytes(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed * 17 + 5);
    return v;
}

Packets packets_of(std::uint32_t frame, std::size_t length, std::uint16_t percent, bool key = false) {
    const auto data = frame_bytes(length, frame);
    EncodedFrame f{data, key, frame, 1000ull + frame, 77, {0, 0, 0, 0}};
    auto r = Packetizer{percent}.packetize(f);
    EXPECT_TRUE(r);
    return std::move(r).value();
}

// Sets a 16-bit field of a packet in place.
void set16(std::vector<std::uint8_t>& p, std::size_t off, std::uint16_t v) {
    p[off] = static_cast<std::uint8_t>(v);
    p[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

bool pushes_nothing(Reassembler& r, const std::vector<std::uint8_t>& p) {
    auto out = r.push(p);
    return out.ok() && !out->has_value();
}

TEST(Reassembler, FirstPacketAcceptedWhateverItsNumber) {
    for (std::uint32_t frame : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        Reassembler r;
        auto p = packets_of(frame, 100, 0);
        auto out = r.push(p[0]);
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->has_value());
        EXPECT_EQ((*out)->frame_number, frame);
        EXPECT_EQ((*out)->data, frame_bytes(100, frame));
        EXPECT_EQ(r.last(), frame);
    }
}

TEST(Reassembler, RepairsFromParity) {
    Reassembler r;
    auto p = packets_of(9, 3 * 1024, 34, true);  // 3 data + 2 parity
    ASSERT_EQ(p.size(), 5u);
    EXPECT_TRUE(pushes_nothing(r, p[0]));
    EXPECT_TRUE(pushes_nothing(r, p[2]));
    auto out = r.push_at(p[3], 555);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->has_value());
    const CompletedFrame& c = **out;
    EXPECT_TRUE(c.frame.repaired);
    EXPECT_EQ(c.frame.data, frame_bytes(3 * 1024, 9));
    EXPECT_TRUE(c.frame.keyframe);
    EXPECT_EQ(c.frame.capture_us, 1009u);
    EXPECT_EQ(c.frame.host_us, 77u);
    EXPECT_EQ(c.first_arrival_us, 0u);  // the entry was created by push, at time 0
    // Late shards of a finished frame are ignored.
    EXPECT_TRUE(pushes_nothing(r, p[1]));
    EXPECT_TRUE(pushes_nothing(r, p[4]));
    EXPECT_EQ(r.lost(), 0u);
    EXPECT_EQ(r.pending_frames(), 0u);
}

TEST(Reassembler, CompleteDataNeedsNoRepairAndKeepsFirstArrival) {
    Reassembler r;
    auto p = packets_of(3, 2 * 1024 + 5, 50);  // 3 data + 2 parity
    EXPECT_FALSE(r.push_at(p[2], 100)->has_value());
    EXPECT_FALSE(r.push_at(p[0], 200)->has_value());
    auto out = r.push_at(p[1], 300);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_FALSE((*out)->frame.repaired);
    EXPECT_EQ((*out)->first_arrival_us, 100u);
    EXPECT_EQ((*out)->frame.data.size(), 2u * 1024 + 5);
    EXPECT_TRUE(pushes_nothing(r, p[3]));
    EXPECT_TRUE(pushes_nothing(r, p[4]));
}

TEST(Reassembler, WindowGivesUpFramesFourBehind) {
    Reassembler r;
    auto f1 = packets_of(1, 2048, 0), f2 = packets_of(2, 2048, 0), f5 = packets_of(5, 2048, 0);
    EXPECT_TRUE(pushes_nothing(r, f1[0]));
    EXPECT_TRUE(pushes_nothing(r, f2[0]));
    EXPECT_TRUE(pushes_nothing(r, f5[0]));
    EXPECT_EQ(r.lost(), 1u);
    EXPECT_EQ(r.last(), 1u);
    EXPECT_EQ(r.pending_frames(), 2u);  // 2 and 5
    // Frame 2 can still complete.
    auto out = r.push(f2[1]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ((*out)->frame_number, 2u);
}

TEST(Reassembler, CompletionGivesUpOlderFrames) {
    Reassembler r;
    auto f5 = packets_of(5, 2048, 0), f6 = packets_of(6, 2048, 0), f7 = packets_of(7, 10, 0);
    EXPECT_TRUE(pushes_nothing(r, f5[0]));
    EXPECT_TRUE(pushes_nothing(r, f6[0]));
    auto out = r.push(f7[0]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ(r.lost(), 2u);
    EXPECT_EQ(r.last(), 7u);
    EXPECT_EQ(r.pending_frames(), 0u);
    EXPECT_TRUE(pushes_nothing(r, f5[1]));
    EXPECT_TRUE(pushes_nothing(r, f6[1]));
    EXPECT_TRUE(pushes_nothing(r, f7[0]));
    EXPECT_EQ(r.pending_frames(), 0u);
    EXPECT_EQ(r.lost(), 2u);
}

TEST(Reassembler, SerialNumberOrder) {
    const struct {
        std::uint32_t a, b;
        bool newer;
    } cases[] = {
        {0, 0xFFFFFFFF, true}, {5, 5, false}, {100 + 2147483646u, 100, true},
        {100 + 2147483647u, 100, false}, {100 + 2147483648u, 100, false}, {99, 100, false}, {101, 100, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
    EXPECT_TRUE(at_least_four_behind(1, 5));
    EXPECT_FALSE(at_least_four_behind(2, 5));
    EXPECT_TRUE(at_least_four_behind(0xFFFFFFFE, 2));
    EXPECT_FALSE(at_least_four_behind(5, 5 + 2147483647u));
    EXPECT_FALSE(beyond_window(9, 5));
    EXPECT_TRUE(beyond_window(10, 5));
    EXPECT_TRUE(beyond_window(3, 0xFFFFFFFE));
    EXPECT_FALSE(beyond_window(5, 10));
    EXPECT_FALSE(beyond_window(5 + 2147483647u, 5));

    // Across the wrap: last 4294967295, then frame 0 is newer.
    Reassembler r;
    ASSERT_TRUE(r.push(packets_of(0xFFFFFFFF, 10, 0)[0])->has_value());
    auto out = r.push(packets_of(0, 10, 0)[0]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ(r.last(), 0u);

    // With last 100: 100 + 2^31 - 1 is ignored, 100 + 2^31 - 2 is accepted.
    Reassembler s;
    ASSERT_TRUE(s.push(packets_of(100, 10, 0)[0])->has_value());
    EXPECT_TRUE(pushes_nothing(s, packets_of(100 + 2147483647u, 10, 0)[0]));
    EXPECT_EQ(s.last(), 100u);
    auto ok = s.push(packets_of(100 + 2147483646u, 10, 0)[0]);
    ASSERT_TRUE(ok && ok->has_value());
}

TEST(Reassembler, ShardCountsChangedWithinAFrame) {
    Reassembler r;
    auto p = packets_of(4, 3 * 1024, 34);  // 3 data + 2 parity
    EXPECT_TRUE(pushes_nothing(r, p[0]));
    for (auto [off, value] : {std::pair<std::size_t, std::uint16_t>{4, 4}, {6, 1}, {6, 3}}) {
        auto bad = p[1];
        set16(bad, off, value);
        auto out = r.push(bad);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), "malformed packet: shard counts changed within a frame");
    }
    EXPECT_EQ(r.pending_frames(), 1u);
    EXPECT_EQ(r.held_shards(), 1u);
    EXPECT_TRUE(pushes_nothing(r, p[1]));
    auto out = r.push(p[4]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ((*out)->data, frame_bytes(3 * 1024, 4));
}

TEST(Reassembler, DuplicateShardCountsOnce) {
    Reassembler r;
    auto p = packets_of(8, 2 * 1024, 50);  // 2 data + 1 parity
    EXPECT_TRUE(pushes_nothing(r, p[0]));
    // A second copy with different bytes is dropped: the stored one is kept.
    auto dup = p[0];
    dup[kHeaderBytes] ^= 0xFF;
    EXPECT_TRUE(pushes_nothing(r, dup));
    EXPECT_TRUE(pushes_nothing(r, p[0]));
    EXPECT_EQ(r.held_shards(), 1u);
    auto out = r.push(p[2]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ((*out)->data, frame_bytes(2 * 1024, 8));
}

TEST(Reassembler, UnseenFramesAreNotCounted) {
    Reassembler r;
    ASSERT_TRUE(r.push(packets_of(1, 10, 0)[0])->has_value());
    ASSERT_TRUE(r.push(packets_of(9, 10, 0)[0])->has_value());  // 2..8 never arrived
    EXPECT_EQ(r.lost(), 0u);
}

TEST(Reassembler, CutsToFrameLength) {
    Reassembler r;
    auto empty = r.push(packets_of(1, 0, 10)[1]);  // the parity packet alone rebuilds it
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_TRUE((*empty)->data.empty());
    EXPECT_TRUE((*empty)->repaired);
    auto p = packets_of(2, 1500, 0);
    EXPECT_TRUE(pushes_nothing(r, p[1]));
    auto out = r.push(p[0]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ((*out)->data, frame_bytes(1500, 2));
}

TEST(Reassembler, PushMatchesPushAtWithTimeZero) {
    Reassembler a, b;
    for (std::uint32_t f = 10; f < 20; ++f) {
        auto p = packets_of(f, 1024 * (f % 4) + 7, 25);
        for (std::size_t k = 1; k < p.size(); ++k) {  // lose data shard 0
            auto x = a.push(p[k]);
            auto y = b.push_at(p[k], 0);
            ASSERT_EQ(x.ok(), y.ok());
            ASSERT_EQ(x->has_value(), y->has_value());
            if (x->has_value()) {
                EXPECT_EQ((*x)->data, (*y)->frame.data);
                EXPECT_EQ((*x)->repaired, (*y)->frame.repaired);
                EXPECT_EQ((*y)->first_arrival_us, 0u);
            }
        }
    }
    EXPECT_EQ(a.lost(), b.lost());
}

TEST(Reassembler, FinishGivesUpUpToTheNumber) {
    Reassembler r;
    for (std::uint32_t f : {10u, 11u, 12u, 13u}) EXPECT_TRUE(pushes_nothing(r, packets_of(f, 2048, 0)[0]));
    r.finish(11);
    EXPECT_EQ(r.lost(), 2u);
    EXPECT_EQ(r.last(), 11u);
    EXPECT_EQ(r.pending_frames(), 2u);
    r.finish(5);  // sets last even when older
    EXPECT_EQ(r.last(), 5u);
    EXPECT_EQ(r.lost(), 2u);
}

TEST(Reassembler, RefusalsChangeNothing) {
    Reassembler r;
    auto good = packets_of(50, 4096, 25);
    EXPECT_TRUE(pushes_nothing(r, good[0]));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> packet;
        const char* error;
    };
    auto mutate = [&](auto f) {
        auto p = good[1];
        f(p);
        return p;
    };
    const std::vector<Case> cases = {
        {"short", std::vector<std::uint8_t>(good[1].begin(), good[1].end() - 1), "malformed packet: wrong packet size"},
        {"long", [&] { auto p = good[1]; p.push_back(0); return p; }(), "malformed packet: wrong packet size"},
        {"empty", {}, "malformed packet: wrong packet size"},
        {"version", mutate([](auto& p) { p[0] = 3; }), "unsupported protocol version 3"},
        {"index past counts", mutate([](auto& p) { set16(p, 2, 5); }), "malformed packet: shard index out of range"},
        {"no data shards", mutate([](auto& p) { set16(p, 4, 0); }), "malformed packet: shard index out of range"},
        {"length", mutate([](auto& p) { p[12] = 1; p[13] = 0x10; }), "malformed packet: frame length exceeds its shards"},
    };
    for (const auto& c : cases) {
        auto out = r.push(c.packet);
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().to_string(), c.error) << c.what;
        EXPECT_EQ(r.pending_frames(), 1u);
        EXPECT_EQ(r.held_shards(), 1u);
        EXPECT_EQ(r.lost(), 0u);
    }
    ASSERT_EQ(good.size(), 5u);  // 4 data + 1 parity
    EXPECT_TRUE(pushes_nothing(r, good[1]));
    EXPECT_TRUE(pushes_nothing(r, good[2]));
    auto out = r.push(good[4]);
    ASSERT_TRUE(out && out->has_value());
}

// Headers whose shard counts the packetizer never makes: the frame keeps no shard, never
// completes (so the coder never runs on it) and is counted as lost once it is given up.
TEST(Reassembler, FramesWithCountsNoSenderMakesAreDroppedAndCounted) {
    struct Case {
        const char* what;
        std::uint32_t length;
        std::uint16_t data, parity, index;
    };
    const Case cases[] = {
        {"one data and 65535 parity shards", 1000, 1, 65535, 1},
        {"parity past every percentage", 1000, 1, 657, 600},
        {"a parity count no percentage gives", 1000u * 1024, 1000, 1001, 1000},
        {"counts the coder does not take", 40000u * 1024, 40000, 20000, 40000},
        {"more data shards than the length needs", 10, 65535, 0, 0},
        {"two data shards for an empty frame", 0, 2, 1, 2},
    };
    for (const auto& c : cases) {
        Reassembler r;
        packet::PacketHeader h;
        h.frame_number = 77;
        h.frame_length = c.length;
        h.data_shards = c.data;
        h.parity_shards = c.parity;
        for (std::uint16_t index : {c.index, std::uint16_t(0)}) {
            h.shard_index = index;
            EXPECT_TRUE(pushes_nothing(r, h.encode(std::vector<std::uint8_t>(kShardBytes, 1)))) << c.what;
        }
        EXPECT_EQ(r.held_shards(), 0u) << c.what;
        EXPECT_EQ(r.pending_frames(), 1u) << c.what;
        EXPECT_EQ(r.lost(), 0u) << c.what;
        auto next = r.push(packets_of(78, 100, 0)[0]);
        ASSERT_TRUE(next && next->has_value()) << c.what;
        EXPECT_EQ(r.lost(), 1u) << c.what;
        EXPECT_EQ(r.pending_frames(), 0u) << c.what;
    }
}

// With more parity than data shards, the rebuild works on the parity shards at hand: the
// highest parity shard alone brings back a one-shard frame sent with the largest percentage.
TEST(Reassembler, RebuildsFromTheLastParityShardOfTheLargestPercentage) {
    auto p = packets_of(5, 700, 65535);
    ASSERT_EQ(p.size(), 1u + 656);
    Reassembler r;
    auto out = r.push(p.back());
    ASSERT_TRUE(out && out->has_value());
    EXPECT_TRUE((*out)->repaired);
    EXPECT_EQ((*out)->data, frame_bytes(700, 5));

    // Three data shards, two lost, rebuilt from two parity shards far apart.
    auto q = packets_of(6, 3000, 1000);  // 3 data + 30 parity
    ASSERT_EQ(q.size(), 33u);
    EXPECT_TRUE(pushes_nothing(r, q[1]));
    EXPECT_TRUE(pushes_nothing(r, q[31]));
    auto rebuilt = r.push(q[7]);
    ASSERT_TRUE(rebuilt && rebuilt->has_value());
    EXPECT_EQ((*rebuilt)->data, frame_bytes(3000, 6));
}

// A sender holding the stream's key forges packets numbered far ahead of the stream: none
// of them may make the stream's own frames look old.
TEST(Reassembler, FramesFarAheadOfTheStreamDoNotMoveTheNewest) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> forged;
    };
    const auto incomplete = [](std::uint32_t frame) { return packets_of(frame, 2048, 0)[0]; };
    const auto complete = [](std::uint32_t frame) { return packets_of(frame, 10, 0)[0]; };
    const Case cases[] = {
        {"one frame far ahead, given up by a later one", {incomplete(1009), incomplete(1020)}},
        {"frames creeping ahead four apart", {incomplete(13), incomplete(17), incomplete(21), incomplete(25),
                                              incomplete(29)}},
        {"a complete frame far ahead", {complete(1009)}},
        {"complete frames far ahead, not one after another", {complete(1009), complete(2009), complete(1011)}},
        {"a frame far ahead with more packets than the bounds hold",
         [&] {
             std::vector<std::vector<std::uint8_t>> v;
             for (std::uint32_t k = 0; k < 40; ++k) v.push_back(incomplete(5000 + 10 * k));
             return v;
         }()},
    };
    for (const auto& c : cases) {
        Reassembler r;
        for (std::uint32_t f = 0; f <= 9; ++f) ASSERT_TRUE(r.push(packets_of(f, 10, 0)[0])->has_value()) << c.what;
        for (const auto& p : c.forged) ASSERT_TRUE(r.push(p)) << c.what;
        ASSERT_TRUE(r.last().has_value());
        EXPECT_FALSE(beyond_window(*r.last(), 9)) << c.what << ": newest " << *r.last();
        // The stream goes on: its next frames complete, and the stream is where they are.
        for (std::uint32_t f = 14; f <= 16; ++f) {
            auto out = r.push(packets_of(f, 10, 0)[0]);
            ASSERT_TRUE(out && out->has_value()) << c.what << ": frame " << f;
        }
        EXPECT_EQ(r.last(), 16u) << c.what;
    }
}

// A frame left in progress by an outage is counted lost once, when the frame that ends the
// outage is returned: the guest counts the gap that frame leaves then, and a count that grew
// again with the next frame would count the same frame twice.
TEST(Reassembler, AFrameCutShortByAnOutageCountsAsLostOnceWhenTheStreamResumes) {
    Reassembler r;
    ASSERT_TRUE(r.push(packets_of(9, 10, 0)[0])->has_value());
    const auto cut_short = packets_of(11, 2048, 0);
    ASSERT_GT(cut_short.size(), 1u);
    EXPECT_TRUE(pushes_nothing(r, cut_short[0]));
    auto out = r.push(packets_of(30, 10, 0)[0]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ(r.lost(), 1u) << "frame 11 is given up with the frame that ends the outage";
    EXPECT_EQ(r.pending_frames(), 0u);
    out = r.push(packets_of(31, 10, 0)[0]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ(r.lost(), 1u);
    EXPECT_EQ(r.last(), 31u);
}

// After an outage that no frame of the window survived, the stream resumes far ahead: the
// first frame there is returned at once, and the stream moves there with the next one.
TEST(Reassembler, StreamResumesFarAheadAfterAnOutage) {
    Reassembler r;
    ASSERT_TRUE(r.push(packets_of(9, 10, 0)[0])->has_value());
    auto f30 = packets_of(30, 10, 50);  // one data and one parity shard
    ASSERT_EQ(f30.size(), 2u);
    auto out = r.push(f30[0]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ((*out)->frame_number, 30u);
    EXPECT_TRUE(pushes_nothing(r, f30[1]));  // its parity alone does not return it again
    out = r.push(packets_of(31, 10, 0)[0]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ(r.last(), 31u);
    EXPECT_TRUE(pushes_nothing(r, f30[0]));
    EXPECT_TRUE(pushes_nothing(r, packets_of(20, 10, 0)[0]));
    EXPECT_EQ(r.pending_frames(), 0u);
    EXPECT_EQ(r.lost(), 0u);
}

// A frame returned far ahead while the stream stays where it was is returned once: its late
// packets are ignored also after the stream's next frames, and they give up none of the
// stream's frames in progress. Once the stream comes within the window of that number, its
// packets are the stream's own again.
TEST(Reassembler, AFrameReturnedFarAheadIsReturnedOnceWhileTheStreamStaysBehind) {
    Reassembler r;
    for (std::uint32_t f = 0; f <= 9; ++f) ASSERT_TRUE(r.push(packets_of(f, 10, 0)[0])->has_value());
    const auto stray = packets_of(30, 10, 50);  // one data and one parity shard
    ASSERT_EQ(stray.size(), 2u);
    auto out = r.push(stray[0]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ((*out)->frame_number, 30u);

    ASSERT_TRUE(r.push(packets_of(10, 10, 0)[0])->has_value());
    EXPECT_EQ(r.last(), 10u);
    const auto in_progress = packets_of(11, 2048, 0);
    ASSERT_EQ(in_progress.size(), 2u);
    EXPECT_TRUE(pushes_nothing(r, in_progress[0]));
    EXPECT_TRUE(pushes_nothing(r, stray[1])) << "the stray's late parity returned it again";
    EXPECT_EQ(r.pending_frames(), 1u);
    out = r.push(in_progress[1]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ((*out)->frame_number, 11u);
    EXPECT_EQ(r.lost(), 0u);

    for (std::uint32_t f = 12; f <= 29; ++f) ASSERT_TRUE(r.push(packets_of(f, 10, 0)[0])->has_value()) << f;
    out = r.push(packets_of(30, 20, 0)[0]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ((*out)->data, frame_bytes(20, 30));
    EXPECT_EQ(r.last(), 30u);
    EXPECT_EQ(r.lost(), 0u);
}

// Packets that claim ever older frames, each newer than the last finished one, would
// pile up without end; the reassembler holds a bounded number of frames and shards.
TEST(Reassembler, HostilePacketsStayBounded) {
    Reassembler r;
    // The largest frames a sender makes: 65535 data shards.
    auto make = [](std::uint32_t frame, std::uint16_t index, std::uint16_t data) {
        packet::PacketHeader h;
        h.frame_number = frame;
        h.frame_length = std::uint32_t{data} * kShardBytes;
        h.data_shards = data;
        h.parity_shards = 0;
        h.shard_index = index;
        return h.encode(std::vector<std::uint8_t>(kShardBytes, 2));
    };
    // Descending frame numbers: none is four behind another.
    for (std::uint32_t k = 0; k < 200; ++k) {
        ASSERT_TRUE(pushes_nothing(r, make(0x70000000u - 10 * k, 0, 65535)));
        ASSERT_LE(r.pending_frames(), Reassembler::kMaxPendingFrames);
    }
    // Many shards of a few huge frames that never complete.
    for (std::uint32_t k = 0; k < 3; ++k) {
        auto p = make(0x70000001u + k, 1, 65535);
        for (std::uint32_t i = 1; i < 65535; ++i) {  // shard 0 never comes
            set16(p, 2, static_cast<std::uint16_t>(i));
            ASSERT_TRUE(pushes_nothing(r, p));
        }
    }
    EXPECT_GT(r.held_shards(), 65536u);
    EXPECT_LE(r.held_shards(), Reassembler::kMaxHeldShards);
    EXPECT_LE(r.pending_frames(), Reassembler::kMaxPendingFrames);
    // Still usable: a normal frame newer than everything completes.
    auto out = r.push(packets_of(0x70000010u, 100, 0)[0]);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ(r.pending_frames(), 0u);
    EXPECT_EQ(r.held_shards(), 0u);
}

}  // namespace
}  // namespace ombrafell_stream_proto::reassembler
