/*
 * Tests Pin parsing and generation and HostAddress parsing with tables of inputs and expected
 * results. A fake byte source hands out eight-byte batches to drive generation. One test uses it
 * to trace exactly which bytes become digits, and another counts digit frequencies over many PINs.
 * The other tests check that a PIN's digits never appear in its formatted or logged form. They
 * also check that each refused host address carries the expected reason and the original input.
 */
#include <cmath>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/address.hpp"
#include "core/pin.hpp"
#include "stream/log.hpp"

namespace ombrafell_core {
namespace {

using address::HostAddress;
using pin::Pin;

TEST(PinParse, Table) {
    struct Case {
        std::string input;
        std::optional<std::string> digits;  // none: InvalidPin
    };
    // Leading and trailing whitespace is trimmed. A space, sign or NUL inside the input is
    // refused, as are five or seven digits and digits outside 0 to 9.
    const Case cases[] = {
        {"123456", "123456"},
        {"  012345  ", "012345"},
        {"\xe3\x80\x80\t000000\xc2\xa0\n", "000000"},
        {"12345", std::nullopt},
        {"1234567", std::nullopt},
        {"123 456", std::nullopt},
        {"12345a", std::nullopt},
        {"", std::nullopt},
        {"      ", std::nullopt},
        {"+12345", std::nullopt},
        {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", std::nullopt},  // full-width
        {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", std::nullopt},  // Arabic-Indic digits
        {std::string("123\0" "56", 6), std::nullopt},
    };
    for (const auto& c : cases) {
        auto pin = Pin::parse(c.input);
        if (c.digits) {
            ASSERT_TRUE(pin) << c.input;
            EXPECT_EQ(pin->digits(), *c.digits);
        } else {
            ASSERT_FALSE(pin) << c.input;
            EXPECT_EQ(pin.error().message(), "a PIN must be exactly 6 digits");
        }
    }
}

TEST(PinGenerate, DrawsDigitsFromBatchesOfEightBytes) {
    using Batch = std::array<std::uint8_t, 8>;
    struct Case {
        const char* name;
        std::vector<Batch> batches;
        std::string digits;
        std::size_t batches_used;
    };
    // Bytes 250 and up are skipped, leaving 250 values, 25 for each digit; the rest give their
    // value mod 10 until six digits are drawn. A new batch is asked for only when one runs out. In
    // the second case, 250 and 255 are skipped, 249 gives 9, and 10, 21, 32, 43 and 54 give 0 to
    // 4: 901234.
    const Case cases[] = {
        {"one batch, the rest dropped", {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 9, 9, 9, 9, 9, 9, 9}}, "123456", 1},
        {"250 and up skipped, 249 kept", {{250, 255, 249, 10, 21, 32, 43, 54}}, "901234", 1},
        {"bytes mod 10", {{100, 201, 12, 93, 24, 135, 0, 0}}, "012345", 1},
        {"batch runs out", {{250, 251, 252, 253, 254, 1, 2, 3}, {4, 5, 6, 7, 8, 9, 0, 1}}, "123456", 2},
        {"a batch of nothing", {{255, 255, 255, 255, 255, 255, 255, 255}, {7, 7, 7, 7, 7, 7, 0, 0}}, "777777", 2},
    };
    for (const auto& c : cases) {
        std::size_t used = 0;
        auto pin = Pin::generate([&](std::span<std::uint8_t, 8> out) -> Status {
            // at() throws when generate asks for more batches than the case lists, so an extra
            // request fails the case.
            const auto& batch = c.batches.at(used++);
            std::copy(batch.begin(), batch.end(), out.begin());
            return {};
        });
        ASSERT_TRUE(pin) << c.name;
        EXPECT_EQ(pin->digits(), c.digits) << c.name;
        EXPECT_EQ(used, c.batches_used) << c.name;
    }

    // A failing source makes generate fail with the io kind, with no retry.
    auto failed = Pin::generate([](std::span<std::uint8_t, 8>) -> Status { return CoreError::io_errno(ENOSYS); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), error::Kind::io);
}

// The digits drawn from uniform bytes. The bytes come from a seeded generator, so that the
// test's verdict is the same at every run: a byte mapped with a bias (250 and up not skipped)
// puts the figure near 220, far past the bound, whatever the seed.
TEST(PinGenerate, EveryDigitInEveryPlaceIsEquallyLikely) {
    // 600000 PINs give an expected 60000 of each digit in each place.
    constexpr int pins = 600'000;
    std::mt19937_64 bytes(20261216);
    const Pin::Source uniform = [&](std::span<std::uint8_t, 8> out) -> Status {
        const std::uint64_t word = bytes();
        // Each 64-bit draw is split into its eight bytes, lowest first.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(word >> (8 * i));
        return {};
    };
    std::array<std::array<int, 10>, 6> counts{};
    for (int i = 0; i < pins; ++i) {
        auto pin = Pin::generate(uniform);
        ASSERT_TRUE(pin);
        const auto digits = pin->digits();
        for (int place = 0; place < 6; ++place) ++counts[place][digits[place] - '0'];
    }
    // Chi-square with 9 degrees of freedom: 27.877 is the bound for p = 0.001.
    const double expected = pins / 10.0;
    for (int place = 0; place < 6; ++place) {
        double chi2 = 0;
        for (int d = 0; d < 10; ++d) chi2 += std::pow(counts[place][d] - expected, 2) / expected;
        EXPECT_LT(chi2, 27.877) << "place " << place;
    }
}

TEST(PinForms, LogsNeverShowTheDigits) {
    auto pin = Pin::parse("042917");
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->digits(), "042917");
    // The formatter masks all six digits, and the log field below takes the same form.
    EXPECT_EQ(fmt::format("{}", *pin), "Pin(******)");

    namespace logging = ombrafell_stream::logging;
    logging::Capture capture;
    logging::info("ombrafell_core::test", "offering a PIN", {logging::field("pin", *pin)});
    const auto records = capture.find("offering a PIN");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("pin"), "Pin(******)");
    // Checks the whole rendered log line, not just the field, for the digits.
    EXPECT_EQ(logging::format_line(records[0]).find("042917"), std::string::npos);
}

TEST(HostAddressParse, Table) {
    // 63 is the longest label accepted, per the 64-character case below.
    const std::string label63(63, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const std::string name254 = name253 + "c";
    std::string accents;
    // The accents case is refused for length rather than for its letters, so length is checked
    // first and the 253 limit counts bytes.
    for (int i = 0; i < 127; ++i) accents += "\xc3\xa9";  // 127 characters, 254 bytes
    const std::string ideographic_space = "\xe3\x80\x80";
    const char* letters = "only letters, digits, '-' and '.' are allowed";
    const char* parts = "each name part must be 1 to 63 characters";
    const char* hyphen = "a name part cannot start or end with '-'";

    struct Case {
        std::string input;
        std::string text;    // the address, when it parses
        std::string reason;  // the reason, when it does not
    };
    const std::vector<Case> cases = {
        {"  Living-Room.Lan.  ", "living-room.lan", ""},
        {"[::1]", "::1", ""},
        {"::1", "::1", ""},
        {"[1.2.3.4]", "1.2.3.4", ""},
        {"1.2.3.4", "1.2.3.4", ""},
        {"::2:3", "::2:3", ""},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4", ""},
        {"::FFFF:0102:0304", "::ffff:1.2.3.4", ""},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", ""},
        {"[2001:0db8:0000:0000:0000:0000:0002:0001]", "2001:db8::2:1", ""},
        {"fe80:0:0:0:0:0:0:0", "fe80::", ""},
        {"1:0:2:0:3:0:4:5", "1:0:2:0:3:0:4:5", ""},
        {ideographic_space + "host" + ideographic_space, "host", ""},
        {ideographic_space + "[::1]" + ideographic_space, "::1", ""},
        {"256.1.1.1", "256.1.1.1", ""},
        {"1.2.3.4.5", "1.2.3.4.5", ""},
        {"010.1.1.1", "010.1.1.1", ""},
        {"x", "x", ""},
        {name253, name253, ""},
        {name253 + ".", name253, ""},
        {"", "", "empty"},
        {" \t\n", "", "empty"},
        {ideographic_space, "", "empty"},
        {"[::1", "", letters},
        {"::1]", "", letters},
        {"[]", "", letters},
        {"[host]", "", letters},
        {"1.2.3.4:47910", "", letters},
        {"[::1]:47910", "", letters},
        {"fe80::1%eth0", "", letters},
        {"bad_host", "", letters},
        {std::string("1.2.3.4\0", 8), "", letters},
        {" bad host ", "", letters},
        {"caf\xc3\xa9.lan", "", letters},
        {"a..b", "", parts},
        {".", "", parts},
        {"..", "", parts},
        {".a", "", parts},
        {std::string(64, 'a') + ".lan", "", parts},
        {"-a.lan", "", hyphen},
        {"a-.lan", "", hyphen},
        {"ok.-", "", hyphen},
        {"-", "", hyphen},
        {name254, "", "longer than 253 characters"},
        {name254 + ".", "", "longer than 253 characters"},
        {accents, "", "longer than 253 characters"},
    };
    for (const auto& c : cases) {
        auto parsed = HostAddress::parse(c.input);
        if (c.reason.empty()) {
            ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().message();
            EXPECT_EQ(parsed->text(), c.text) << c.input;
            EXPECT_EQ(fmt::format("{}", *parsed), c.text);
        } else {
            ASSERT_FALSE(parsed) << c.input;
            // The message quotes the input as given, whitespace included, and appends the reason.
            EXPECT_EQ(parsed.error().message(),
                      fmt::format("invalid host address {}: {}", error::quoted(c.input), c.reason));
            // The error also carries the untrimmed input for callers that need it.
            EXPECT_EQ(parsed.error().get<error::InvalidAddress>()->input, c.input);
        }
    }
}

}  // namespace
}  // namespace ombrafell_core
