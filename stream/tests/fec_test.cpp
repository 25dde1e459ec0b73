/*
 * Checks the parity percentage kept by ParityControl and the JSON form of LinkReport. Each update
 * takes one LinkReport and returns the new percentage. Any loss raises it by the up step and
 * clears the calm time. Clean periods add up into a calm time that, once it reaches the threshold,
 * lowers the percentage by the down step and starts again. The ParitySettings fields, in order,
 * are start, lower bound, upper bound, up step, down step and calm threshold in milliseconds. The
 * JSON test writes the six members in a fixed order and reads them back, refusing missing,
 * mistyped or duplicate fields.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream/fec.hpp"
#include "stream/wire_json.hpp"

namespace ombrafell_stream::fec {
namespace {

// Sixty frames with no repairs or losses, so the whole period counts toward the calm time.
LinkReport clean(std::uint32_t period_ms) { return LinkReport{period_ms, 60, 0, 0, 1000, std::nullopt}; }
// Five frames lost in one second, which raises parity by the up step, up to the upper bound.
LinkReport lossy() { return LinkReport{1000, 55, 0, 5, 1000, std::nullopt}; }

// The default bounds are 5 and 50, the steps 10 up and 5 down, and the threshold 5000 ms; only the
// start changes here.
ParityControl at_percent(std::uint16_t percent) {
    ParitySettings settings;
    settings.start_percent = percent;
    return ParityControl(settings);
}

TEST(Parity, StartsClamped) {
    struct Case {
        ParitySettings settings;
        std::uint16_t percent;
    };
    // The default start is 10, while a start of 70 clamps to 50 and a start of 1 to 5.
    const std::vector<Case> cases = {
        {ParitySettings{}, 10},
        {ParitySettings{70, 5, 50, 10, 5, 5000}, 50},
        {ParitySettings{1, 5, 50, 10, 5, 5000}, 5},
        // A lower bound above the upper one: the percentage stays at the lower bound.
        {ParitySettings{10, 60, 50, 10, 5, 5000}, 60},
    };
    for (const auto& c : cases) EXPECT_EQ(ParityControl(c.settings).percent(), c.percent);

    // With the bounds inverted, neither a loss nor ten calm seconds moves the percentage off 60.
    ParityControl inverted(ParitySettings{10, 60, 50, 10, 5, 5000});
    EXPECT_EQ(inverted.update(lossy()), 60);
    for (int i = 0; i < 10; ++i) inverted.update(clean(1000));
    EXPECT_EQ(inverted.percent(), 60);
}

TEST(Parity, FollowsReports) {
    // Losses win over repairs and clear the calm time.
    ParityControl control;
    control.update(clean(3000));
    EXPECT_EQ(control.calm_ms(), 3000u);
    // Two repairs and three losses count as a loss, giving 10 + 10 = 20.
    EXPECT_EQ(control.update(LinkReport{1000, 50, 2, 3, 0, std::nullopt}), 20);
    EXPECT_EQ(control.calm_ms(), 0u);

    // A stalled stream neither counts as clean nor clears the calm time.
    control.update(clean(2000));
    EXPECT_EQ(control.update(LinkReport{1000, 0, 0, 0, 0, std::nullopt}), 20);
    EXPECT_EQ(control.calm_ms(), 2000u);

    // Repairs clear the calm time and keep the percentage.
    EXPECT_EQ(control.update(LinkReport{1000, 50, 1, 0, 0, std::nullopt}), 20);
    EXPECT_EQ(control.calm_ms(), 0u);

    // Four clean seconds do not lower it; the fifth does.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(control.update(clean(1000)), 20);
    // The calm time reaches 5 × 1000 = 5000, the threshold, so the percentage drops to 20 − 5 = 15
    // and the calm time restarts at 0.
    EXPECT_EQ(control.update(clean(1000)), 15);
    EXPECT_EQ(control.calm_ms(), 0u);
}

TEST(Parity, Bounds) {
    auto top = at_percent(50);
    EXPECT_EQ(top.update(lossy()), 50);
    auto near_top = at_percent(45);
    EXPECT_EQ(near_top.update(lossy()), 50);

    auto bottom = at_percent(5);
    for (int i = 0; i < 100; ++i) bottom.update(clean(1000));
    EXPECT_EQ(bottom.percent(), 5);

    // A down step of 30 from 10 stops at the lower bound 5 instead of going below it.
    ParityControl big_step(ParitySettings{10, 5, 50, 10, 30, 1000});
    EXPECT_EQ(big_step.update(clean(1000)), 5);

    // Steps near the top of the type do not wrap.
    ParityControl wide(ParitySettings{65530, 0, 65535, 65535, 65535, 1000});
    // 65530 + 65535 would overflow 16 bits; the result saturates at 65535.
    EXPECT_EQ(wide.update(lossy()), 65535);
    // One calm second reaches the 1000 ms threshold, and 65535 − 65535 lands exactly on the lower
    // bound 0.
    EXPECT_EQ(wide.update(clean(1000)), 0);
}

TEST(Parity, PeerPeriodsSaturate) {
    ParityControl control(ParitySettings{10, 5, 50, 10, 5, UINT32_MAX});
    // The two periods sum past 32 bits; the calm time must stop at UINT32_MAX, which meets the
    // threshold and lowers 10 to 5.
    control.update(clean(UINT32_MAX - 1));
    EXPECT_EQ(control.update(clean(UINT32_MAX)), 5) << "the calm time saturates instead of wrapping";
}

TEST(Parity, SeveralGuestsShareOneControl) {
    ParityControl control;
    control.update(clean(3000));  // guest A
    control.update(clean(2000));  // guest B: the calm times add up
    // 3000 + 2000 = 5000 ms from two guests reaches the threshold, so the percentage drops to 10 −
    // 5 = 5.
    EXPECT_EQ(control.percent(), 5);
    control.update(clean(1000));  // A
    control.update(lossy());      // B's loss raises parity for everyone
    // The loss raises it to 5 + 10 = 15 and clears A's 1000 ms of calm.
    EXPECT_EQ(control.percent(), 15);
}

TEST(LinkReportJson, WritesAndReads) {
    json::Ordered o = json::Ordered::object();
    // Period and bytes are written as plain integers, up to the full 64 bits for bytes.
    write_members(LinkReport{1000, 60, 2, 1, 123456789012, -250}, o);
    EXPECT_EQ(json::dump(o), R"({"period_ms":1000,"frames":60,"repaired":2,"lost":1,"bytes":123456789012,"delay_us":-250})");
    json::Ordered absent = json::Ordered::object();
    // An absent delay is written as null rather than left out.
    write_members(LinkReport{1000, 60, 0, 0, 5, std::nullopt}, absent);
    EXPECT_EQ(json::dump(absent), R"({"period_ms":1000,"frames":60,"repaired":0,"lost":0,"bytes":5,"delay_us":null})");

    struct Case {
        const char* json;
        LinkReport report;
    };
    // Only frames, repaired and lost are required. A missing period or bytes reads as 0, a null
    // delay reads as absent, unknown members are ignored, and each field accepts the full range of
    // its type.
    const std::vector<Case> good = {
        {R"({"frames":3,"repaired":2,"lost":1})", LinkReport{0, 3, 2, 1, 0, std::nullopt}},
        {R"({"lost":0,"delay_us":null,"repaired":0,"frames":1,"x":[1]})", LinkReport{0, 1, 0, 0, 0, std::nullopt}},
        {R"({"period_ms":4294967295,"frames":1,"repaired":0,"lost":0,"bytes":18446744073709551615,"delay_us":-9223372036854775808})",
         LinkReport{UINT32_MAX, 1, 0, 0, UINT64_MAX, INT64_MIN}},
    };
    for (const auto& c : good) {
        auto parsed = wire_json::parse(c.json);
        ASSERT_TRUE(parsed);
        auto report = read_link_report(*parsed);
        ASSERT_TRUE(report) << c.json << ": " << report.error().to_string();
        EXPECT_EQ(*report, c.report) << c.json;
    }

    struct Bad {
        const char* json;
        const char* error;
    };
    const std::vector<Bad> bad = {
        {R"({"frames":3,"repaired":2})", "missing field `lost`"},
        {R"({"period_ms":1000})", "missing field `frames`"},
        {R"({"frames":3,"repaired":2,"lost":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"frames":3,"repaired":2,"lost":0,"bytes":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"frames":3,"repaired":2,"lost":0,"delay_us":"5"})", "invalid type: string \"5\", expected i64"},
        {R"({"frames":3,"repaired":2,"lost":0,"frames":4})", "duplicate field `frames`"},
        {R"("frames")", "invalid type: string \"frames\", expected struct LinkReport"},
        {R"([3,2,1])", "invalid type: sequence, expected struct LinkReport"},
    };
    // Each text fails either in wire_json::parse, as with 2^64, which parses as a floating point,
    // or in read_link_report. If both succeed, the error stays empty and the expectation fails.
    for (const auto& c : bad) {
        auto parsed = wire_json::parse(c.json);
        std::string error;
        if (!parsed) error = parsed.error().to_string();
        else if (auto r = read_link_report(*parsed); !r) error = r.error().to_string();
        EXPECT_EQ(error, c.error) << c.json;
    }
}

}  // namespace
}  // namespace ombrafell_stream::fec
