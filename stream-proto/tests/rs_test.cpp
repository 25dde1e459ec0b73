/*
 * Tests an erasure coder over 16-bit field elements: the field's log, exp and nibble
 * multiplication tables, the rule for which data and recovery counts are accepted, golden recovery
 * bytes that fix the wire format, byte-identical output from every backend that can be created,
 * rebuilding from any n of the n + m shards, and the exact error messages for bad input. Shard
 * contents come from make_data, a seeded xorshift generator, so every case is reproducible. spans
 * turns owned shards into the views encode takes, and all_coders gives one Coder per available
 * backend so each path sees the same input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "stream-proto/rs/coder.hpp"
#include "stream-proto/rs/field.hpp"

namespace ombrafell_stream_proto::rs {
namespace {

using Shards = std::vector<std::vector<std::uint8_t>>;

// Deterministic shard contents: xorshift64 seeded from the counts.
Shards make_data(std::size_t n, std::size_t bytes, std::uint64_t seed) {
    // The +1 keeps seed 0 from giving a zero state, which xorshift would keep at zero forever,
    // yielding all-zero shards.
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    Shards d(n, std::vector<std::uint8_t>(bytes));
    for (auto& shard : d)
        for (auto& b : shard) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            // Each byte is taken from bits 24 to 31 of the state after one full xorshift step.
            b = static_cast<std::uint8_t>(s >> 24);
        }
    return d;
}

// The range constructor makes one non-owning view per shard, so the Shards must outlive every
// encode call that uses these views.
std::vector<std::span<const std::uint8_t>> spans(const Shards& s) {
    return {s.begin(), s.end()};
}

// Hashes every byte of every shard in order, so one number pins all m recovery shards of a golden
// row. Shard boundaries are not mixed in, so only the concatenated bytes matter.
std::uint64_t fnv1a(const Shards& shards) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const auto& s : shards)
        for (auto b : s) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// Stops early if the vector is shorter than count. buf holds two hex digits plus the terminator
// that snprintf writes.
std::string hex(const std::vector<std::uint8_t>& v, std::size_t count) {
    std::string out;
    char buf[3];
    for (std::size_t i = 0; i < count && i < v.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", v[i]);
        out += buf;
    }
    return out;
}

// Backends for which with_backend yields nothing are left out, so the list can be shorter than
// kBackends and comparisons cover only the paths present.
std::vector<Coder> all_coders() {
    std::vector<Coder> out;
    for (Backend b : kBackends)
        if (auto c = Coder::with_backend(b)) out.push_back(*c);
    return out;
}

TEST(RsField, TablesAreConsistent) {
    const auto& t = field::tables();
    // exp and log are inverse bijections on the non-zero elements.
    std::vector<bool> seen(field::kOrder, false);
    // Each non-zero element must map to a log below kModulus and back through exp. seen catches
    // two elements sharing one log.
    for (unsigned x = 1; x < field::kOrder; ++x) {
        ASSERT_LT(t.log[x], field::kModulus);
        ASSERT_FALSE(seen[t.log[x]]);
        seen[t.log[x]] = true;
        ASSERT_EQ(t.exp[t.log[x]], x);
    }
    EXPECT_EQ(t.exp[0], 1);
    // The nibble tables agree with log/exp multiplication.
    std::mt19937 rng(5);
    // Multiplication distributes over XOR addition, so x is split into four nibbles (0x1234 gives
    // 4, 3, 2, 1 for k = 0..3). The row for log gives each nibble's product as a low and a high
    // byte, and the XOR of the four partial products must equal mul_log.
    for (int i = 0; i < 2000; ++i) {
        const std::uint16_t log = static_cast<std::uint16_t>(rng() % field::kModulus);
        const std::uint16_t x = static_cast<std::uint16_t>(rng());
        const auto& mt = t.mul[log];
        std::uint16_t p = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned nib = (x >> (4 * k)) & 15;
            p ^= static_cast<std::uint16_t>(mt.lo[k][nib] | (mt.hi[k][nib] << 8));
        }
        ASSERT_EQ(p, field::mul_log(t, x, log));
    }
}

TEST(RsCounts, Rule) {
    const struct {
        std::uint64_t n, m;
        bool ok;
    } cases[] = {
        {0, 1, false}, {1, 0, false}, {1, 1, true}, {65535, 1, true}, {65536, 1, false},
        {1, 65535, true}, {32768, 32768, true}, {32769, 32768, false}, {40000, 20000, false},
        {30000, 15000, true}, {20000, 40000, false}, {1000, 40000, true}, {65535, 65535, false},
        {49152, 16384, true}, {49153, 16384, false},
    };
    // In every row, ok holds exactly when both counts are non-zero and the larger count plus
    // next_pow2 of the smaller is at most 65536. For example, 30000 + 16384 fits, 40000 + 32768
    // does not, and 1000 + 40000 becomes 1024 + 40000.
    for (const auto& c : cases) {
        EXPECT_EQ(counts_supported(c.n, c.m), c.ok) << c.n << "+" << c.m;
        EXPECT_EQ(check_counts(c.n, c.m).ok(), c.ok);
    }
    EXPECT_EQ(next_pow2(1), 1u);
    // 16384 < 20000 <= 32768, so the next power of two is 32768. A power of two such as 1 maps to
    // itself.
    EXPECT_EQ(next_pow2(20000), 32768u);
    // The counts error is reported although the shard list is empty, so the counts are checked
    // before the data shards.
    auto r = encode(40000, 20000, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unsupported shard counts: 40000 data and 20000 recovery shards");
}

// The recovery shards are part of the wire format: these pin the field, the basis, the
// byte-to-element mapping and the placement of shards on the evaluation points.
TEST(RsGolden, RecoveryShards) {
    const struct {
        std::size_t n, m;
        std::uint64_t hash;
        const char* first;  // first 16 bytes of recovery shard 0
        const char* last;   // first 16 bytes of the last recovery shard
    } golden[] = {
#include "rs_golden.inc"
    };
    for (const auto& g : golden) {
        // Golden values hold only for 1024-byte shards from this exact make_data and seed formula;
        // changing either breaks every row.
        const Shards data = make_data(g.n, 1024, g.n * 65537 + g.m);
        // Every available backend must reproduce the same golden bytes, not just agree with the
        // others.
        for (const Coder& coder : all_coders()) {
            auto r = coder.encode(g.n, g.m, spans(data));
            ASSERT_TRUE(r) << r.error().message;
            ASSERT_EQ(r->size(), g.m);
            EXPECT_EQ(fnv1a(*r), g.hash) << g.n << "+" << g.m << " " << backend_name(coder.backend());
            EXPECT_EQ(hex(r->front(), 16), g.first) << g.n << "+" << g.m;
            EXPECT_EQ(hex(r->back(), 16), g.last) << g.n << "+" << g.m;
        }
    }
}

TEST(RsGolden, OneDataShardIsRepeated) {
    // With one data shard every recovery shard equals it: the code is systematic and
    // the polynomial through one point is constant.
    const Shards data = make_data(1, 1024, 3);
    for (std::size_t m : {1, 2, 5}) {
        auto r = encode(1, m, spans(data));
        ASSERT_TRUE(r);
        for (const auto& s : *r) EXPECT_EQ(s, data[0]);
    }
}

TEST(RsBackends, IdenticalBytes) {
    const auto coders = all_coders();
    ASSERT_GE(coders.size(), 1u);
    // The pairs include more data than recovery, more recovery than data, and counts above 256, at
    // each of three shard sizes that are multiples of 64.
    const std::pair<std::size_t, std::size_t> pairs[] = {
        {1, 1}, {2, 2}, {3, 1}, {5, 9}, {17, 4}, {64, 64}, {100, 10}, {407, 41}, {60, 6}, {33, 200}, {600, 300}};
    for (auto [n, m] : pairs) {
        for (std::size_t bytes : {64, 128, 1024}) {
            const Shards data = make_data(n, bytes, n * 7 + m + bytes);
            // coders[0] is the reference; every coder, itself included, must match it byte for
            // byte and rebuild from the same survivors.
            auto expected = coders[0].encode(n, m, spans(data));
            ASSERT_TRUE(expected);
            // Lose the first min(n, m) data shards and rebuild them on every path.
            std::vector<ShardRef> have_data, have_rec;
            // With {5, 9} all five data shards are lost. With {100, 10} shards 0 to 9 are lost,
            // leaving 90 data and 10 recovery shards: exactly n.
            const std::size_t lose = std::min(n, m);
            for (std::size_t i = lose; i < n; ++i) have_data.push_back({i, data[i]});
            for (std::size_t j = 0; j < m; ++j) have_rec.push_back({j, (*expected)[j]});
            for (const Coder& c : coders) {
                auto got = c.encode(n, m, spans(data));
                ASSERT_TRUE(got);
                EXPECT_EQ(*got, *expected) << n << "+" << m << " " << backend_name(c.backend());
                auto rebuilt = c.decode(n, m, have_data, have_rec);
                ASSERT_TRUE(rebuilt) << rebuilt.error().message;
                // decode returns only the missing data shards, each tagged with its index.
                ASSERT_EQ(rebuilt->size(), lose);
                for (const auto& s : *rebuilt) EXPECT_EQ(s.bytes, data[s.index]);
            }
        }
    }
    // Printed so the log shows which backend paths actually ran.
    std::printf("coder paths compared:");
    for (const Coder& c : coders) std::printf(" %s", backend_name(c.backend()));
    std::printf("\n");
}

// Any n of the n + m shards rebuild the data, in both layouts.
TEST(RsDecode, AnyNShardsSuffice) {
    std::mt19937 rng(11);
    const std::pair<std::size_t, std::size_t> pairs[] = {
        {1, 1}, {1, 3}, {2, 1}, {3, 3}, {4, 7}, {7, 4}, {16, 16}, {31, 33}, {100, 17}, {17, 100},
        {257, 20}, {20, 257}, {300, 300}, {1000, 24}};
    const Coder coder;
    for (auto [n, m] : pairs) {
        const Shards data = make_data(n, 64, n + 1000 * m);
        auto rec = coder.encode(n, m, spans(data));
        ASSERT_TRUE(rec);
        for (int trial = 0; trial < 12; ++trial) {
            std::vector<std::size_t> order(n + m);
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::shuffle(order.begin(), order.end(), rng);
            // Keep exactly n shards (or more, on odd trials).
            const std::size_t keep = n + (trial % 2 ? std::min<std::size_t>(m, trial) : 0);
            std::vector<ShardRef> have_data, have_rec;
            for (std::size_t k = 0; k < keep; ++k) {
                const std::size_t i = order[k];
                if (i < n)
                    have_data.push_back({i, data[i]});
                else
                    have_rec.push_back({i - n, (*rec)[i - n]});
            }
            auto out = coder.decode(n, m, have_data, have_rec);
            ASSERT_TRUE(out) << out.error().message;
            // Surplus recovery shards do not add to the output; only the absent data shards come
            // back.
            ASSERT_EQ(out->size(), n - have_data.size());
            for (std::size_t k = 0; k < out->size(); ++k) {
                // The rebuilt shards must come back in ascending index order.
                if (k > 0) {
                    EXPECT_LT((*out)[k - 1].index, (*out)[k].index);
                }
                EXPECT_EQ((*out)[k].bytes, data[(*out)[k].index]) << n << "+" << m;
            }
        }
    }
}

TEST(RsDecode, LargeCounts) {
    // Near the top of the count rule, in each layout.
    const std::pair<std::size_t, std::size_t> pairs[] = {{30000, 15000}, {1000, 40000}};
    const Coder coder;
    for (auto [n, m] : pairs) {
        const Shards data = make_data(n, 64, n);
        auto rec = coder.encode(n, m, spans(data));
        ASSERT_TRUE(rec);
        // Lose every third data shard up to what the recovery shards cover.
        std::vector<ShardRef> have_data, have_rec;
        std::vector<std::size_t> lost;
        // {30000, 15000} loses indices 0, 3, ..., 29997, which is 10000 shards. {1000, 40000}
        // loses 334 shards. The lost.size() < m guard keeps the loss within what recovery can
        // cover.
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 3 == 0 && lost.size() < m)
                lost.push_back(i);
            else
                have_data.push_back({i, data[i]});
        }
        // Takes the highest recovery indices (5000 to 14999 for the first pair), so decoding is
        // exercised away from index 0.
        for (std::size_t j = m - lost.size(); j < m; ++j) have_rec.push_back({j, (*rec)[j]});
        auto out = coder.decode(n, m, have_data, have_rec);
        ASSERT_TRUE(out) << out.error().message;
        ASSERT_EQ(out->size(), lost.size());
        for (const auto& s : *out) ASSERT_EQ(s.bytes, data[s.index]);
    }
}

TEST(RsDecode, Refusals) {
    const Shards data = make_data(4, 64, 1);
    auto rec = encode(4, 2, spans(data));
    ASSERT_TRUE(rec);
    // 32 bytes mismatches the 64-byte shards; 100 is not a multiple of 64.
    const std::vector<std::uint8_t> short_shard(32), odd_shard(100);
    const struct {
        const char* what;
        std::size_t n, m;
        std::vector<ShardRef> data, rec;
        const char* message;
    } cases[] = {
        {"too few", 4, 2, {{0, data[0]}, {1, data[1]}}, {{0, (*rec)[0]}},
         "not enough shards to recover: 3 of the 4 needed"},
        {"nothing", 4, 2, {}, {}, "no shards to decode from"},
        {"data index", 4, 2, {{4, data[0]}, {1, data[1]}, {2, data[2]}}, {{0, (*rec)[0]}},
         "data shard index 4 is out of range for 4 data and 2 recovery shards"},
        {"recovery index", 4, 2, {{0, data[0]}, {1, data[1]}, {2, data[2]}}, {{2, (*rec)[0]}},
         "recovery shard index 2 is out of range for 4 data and 2 recovery shards"},
        {"duplicate", 4, 2, {{0, data[0]}, {0, data[0]}, {2, data[2]}}, {{0, (*rec)[0]}},
         "data shard 0 given twice"},
        {"duplicate recovery", 4, 2, {{0, data[0]}, {2, data[2]}}, {{1, (*rec)[1]}, {1, (*rec)[1]}},
         "recovery shard 1 given twice"},
        {"sizes differ", 4, 2, {{0, data[0]}, {1, short_shard}, {2, data[2]}}, {{0, (*rec)[0]}},
         "shards differ in size"},
        {"size not a multiple of 64", 4, 2, {{0, odd_shard}}, {},
         "shard size 100 is not a positive multiple of 64 bytes"},
        {"counts", 40000, 20000, {{0, data[0]}}, {}, "unsupported shard counts: 40000 data and 20000 recovery shards"},
    };
    // The size and counts cases give far too few shards yet report their own error, so those
    // checks come before the enough-shards check.
    for (const auto& c : cases) {
        auto r = decode(c.n, c.m, c.data, c.rec);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
    }
    // All data present: nothing to rebuild.
    std::vector<ShardRef> all;
    for (std::size_t i = 0; i < 4; ++i) all.push_back({i, data[i]});
    // With every data shard present, decode succeeds with nothing to rebuild, even without
    // recovery shards.
    auto none = decode(4, 2, all, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(RsEncode, Refusals) {
    const Shards data = make_data(3, 64, 1);
    Shards uneven = data;
    // 128 is still a multiple of 64, so only the size mismatch can trigger.
    uneven[1].resize(128);
    Shards odd = make_data(3, 65, 1);
    // Three shards are passed for n = 4, so the shard-number check fires.
    EXPECT_EQ(encode(4, 1, spans(data)).error().message, "expected 4 data shards, got 3");
    EXPECT_EQ(encode(3, 1, spans(uneven)).error().message, "data shards differ in size");
    EXPECT_EQ(encode(3, 1, spans(odd)).error().message, "shard size 65 is not a positive multiple of 64 bytes");
    // The counts rule refuses m = 0 even when the data shards are valid.
    EXPECT_EQ(encode(3, 0, spans(data)).error().message, "unsupported shard counts: 3 data and 0 recovery shards");
}

}  // namespace
}  // namespace ombrafell_stream_proto::rs
