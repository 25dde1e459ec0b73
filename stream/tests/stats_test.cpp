/*
 * Checks summarize's count, mean, 50th, 95th and 99th percentiles and maximum, with samples
 * divided by 1000 to give milliseconds. It then checks StageTimes' per-stage text lines and the
 * JSON of its summary.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream/stats.hpp"

namespace ombrafell_stream::stats {
namespace {

TEST(Stats, Summarize) {
    struct Case {
        std::vector<std::uint64_t> samples;
        Summary summary;
    };
    std::vector<std::uint64_t> hundred_and_one;
    for (std::uint64_t i = 0; i <= 100; ++i) hundred_and_one.push_back(i * 1000);
    // With two samples the percentiles take the larger one, so {3000, 1000} gives 3.0. Two
    // UINT64_MAX samples must give a mean of UINT64_MAX / 1000, not a wrapped sum.
    const std::vector<Case> cases = {
        {{}, Summary{0, 0, 0, 0, 0, 0}},
        {{1000}, Summary{1, 1.0, 1.0, 1.0, 1.0, 1.0}},
        {{3000, 1000}, Summary{2, 2.0, 3.0, 3.0, 3.0, 3.0}},
        {{1, 2}, Summary{2, 0.001, 0.002, 0.002, 0.002, 0.002}},
        {hundred_and_one, Summary{101, 50.0, 50.0, 95.0, 99.0, 100.0}},
        {{UINT64_MAX, UINT64_MAX}, Summary{2, UINT64_MAX / 1000.0, UINT64_MAX / 1000.0, UINT64_MAX / 1000.0,
                                           UINT64_MAX / 1000.0, UINT64_MAX / 1000.0}},
    };
    for (const auto& c : cases) EXPECT_EQ(summarize(c.samples), c.summary) << c.samples.size();
}

TEST(Stats, StagesSince) {
    StageTimes times;
    times.total = {10000, 3400, 3500};
    times.decode = {1000, 3449};
    // Only samples from index 1 on count: total keeps 3400 and 3500, shown as 3.5 ms, decode keeps
    // 3449, shown as 3.4 ms, and the empty host stage shows 0.0.
    auto texts = times.stages_since(1);
    EXPECT_EQ(texts[0], "total 3.5 ms");
    EXPECT_EQ(texts[1], "host 0.0 ms");
    EXPECT_EQ(texts[3], "decode 3.4 ms");
    const std::array<std::string, 5> empty = {"total 0.0 ms", "host 0.0 ms", "network 0.0 ms", "decode 0.0 ms",
                                              "display 0.0 ms"};
    // Index 3 equals total's length and 1000 is past every stage, so nothing is left in any of
    // them.
    EXPECT_EQ(times.stages_since(3), empty);
    EXPECT_EQ(times.stages_since(1000), empty);
}

TEST(Stats, SummaryJson) {
    StageTimes times;
    times.host = {1000, 3000};
    const auto summary = times.summary();
    EXPECT_EQ(json::dump(summary.host.to_json()),
              R"({"count":2,"mean_ms":2.0,"p50_ms":3.0,"p95_ms":3.0,"p99_ms":3.0,"max_ms":3.0})");
    const std::string text = json::dump(summary.to_json());
    const std::string zero = R"({"count":0,"mean_ms":0.0,"p50_ms":0.0,"p95_ms":0.0,"p99_ms":0.0,"max_ms":0.0})";
    // The JSON orders stages host, network, decode, display, total, unlike the text lines, which
    // start with total.
    EXPECT_EQ(text, R"({"host":{"count":2,"mean_ms":2.0,"p50_ms":3.0,"p95_ms":3.0,"p99_ms":3.0,"max_ms":3.0},"network":)" +
                        zero + R"(,"decode":)" + zero + R"(,"display":)" + zero + R"(,"total":)" + zero + "}");
}

}  // namespace
}  // namespace ombrafell_stream::stats
