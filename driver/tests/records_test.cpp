/*
 * Checks the decoding of fixed-size little-endian client records and the encoding of the driver's
 * output record. Every record starts with an 8-byte header: a 32-bit size, a 16-bit version and 16
 * reserved bits. The payload fields follow at fixed offsets from byte 8. Each reader takes a span
 * whose size is fixed in its type.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "driver/records.hpp"

namespace {

using namespace ombrafell_driver;
using Bytes = std::vector<std::uint8_t>;

// Records as a client sends them, header included, read at their offsets.
TEST(DriverRecords, ReadersTakeEveryFieldAtItsOffset) {
    // State: slot at 8 is 15, buttons at 12 read 01 10 30 00 as 0x301001, and sticks at 16 to 23
    // are signed (00 80 is -32768, FE FF is -2). The triggers are at 24 and 25, and reserved is at
    // 26.
    const Bytes state{0x1C, 0, 0, 0, 2, 0, 0, 0, 0x0F, 0, 0, 0, 0x01, 0x10, 0x30, 0x00,
                      0x00, 0x80, 0xFF, 0x7F, 0xFE, 0xFF, 0x02, 0x00, 0xFF, 0x07, 0x34, 0x12};
    const auto s = read_state(std::span<const std::uint8_t, 28>(state.data(), 28));
    EXPECT_EQ(s.slot, 15u);
    EXPECT_EQ(s.buttons, 0x301001u);
    EXPECT_EQ(s.lx, -32768);
    EXPECT_EQ(s.ly, 32767);
    EXPECT_EQ(s.rx, -2);
    EXPECT_EQ(s.ry, 2);
    EXPECT_EQ(s.lt, 255);
    EXPECT_EQ(s.rt, 7);
    EXPECT_EQ(s.reserved, 0x1234);

    // Touch: contact at 12 and action at 13. x at 14 is unsigned, so FF FF reads as 65535, and
    // reserved is at 20.
    const Bytes touch{22, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 4, 0xFF, 0xFF, 0x34, 0x12, 0xAA, 0xAA, 1, 0};
    const auto t = read_touch(std::span<const std::uint8_t, 22>(touch.data(), 22));
    EXPECT_EQ(t.slot, 3u);
    EXPECT_EQ(t.contact, 1);
    EXPECT_EQ(t.action, 4);
    EXPECT_EQ(t.x, 65535);
    EXPECT_EQ(t.y, 0x1234);
    EXPECT_EQ(t.reserved, 1);

    // Motion: sensor at 12, then three reserved bytes. x, y and z are signed 32-bit values at 16,
    // 20 and 24, so 4F 26 00 00 reads as 9807 and 00 00 00 80 as INT32_MIN.
    const Bytes motion{28, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 2, 0, 5, 0,
                       0x4F, 0x26, 0, 0, 0xB1, 0xD9, 0xFF, 0xFF, 0, 0, 0, 0x80};
    const auto m = read_motion(std::span<const std::uint8_t, 28>(motion.data(), 28));
    EXPECT_EQ(m.slot, 9u);
    EXPECT_EQ(m.sensor, 2);
    EXPECT_EQ(m.reserved, (std::array<std::uint8_t, 3>{0, 5, 0}));
    EXPECT_EQ(m.x, 9807);
    EXPECT_EQ(m.y, -9807);
    EXPECT_EQ(m.z, INT32_MIN);

    const Bytes battery{16, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 101, 4, 0, 1};
    const auto b = read_battery(std::span<const std::uint8_t, 16>(battery.data(), 16));
    EXPECT_EQ(b.slot, 1u);
    // A percent of 101 comes back as given; the reader does not clamp it.
    EXPECT_EQ(b.percent, 101);
    EXPECT_EQ(b.power, 4);
    EXPECT_EQ(b.reserved, 0x0100);
}

// g++ 12 wrongly warns that libstdc++'s vector copies past its storage when it grows
// (-Warray-bounds, or -Wstringop-overread once that is off; optimised builds only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
TEST(DriverRecords, OutputRecordPadsAndCutsThePayload) {
    const Bytes long_payload(40, 0xAB);
    // The record is always 48 bytes long. After the header and the slot come kind 5 at 12 and the
    // payload length at 14; a 40-byte payload is cut to 32, and 32 is written as its length.
    const auto r = bytes(output_record(7, PadOutputKind::output_state, long_payload));
    Bytes expected{48, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 5, 0, 32, 0};
    expected.resize(48, 0xAB);
    EXPECT_EQ(Bytes(r.begin(), r.end()), expected);

    // A 3-byte payload keeps its true length of 3 at offset 14, and bytes 19 to 47 are
    // zero-filled.
    const auto short_one = bytes(output_record(0, PadOutputKind::effect_mix, Bytes{1, 2, 3}));
    Bytes short_expected{48, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 3, 0, 1, 2, 3};
    short_expected.resize(48, 0);
    EXPECT_EQ(Bytes(short_one.begin(), short_one.end()), short_expected);
}
#pragma GCC diagnostic pop

}  // namespace
