// The driver's reading and writing of the device interface's records. Offsets and sizes
// are those both sides agree on; the request checks (header, size, version) happen before
// a record reaches these readers.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "stream/windows/pad_protocol.hpp"

namespace ombrafell_driver {

namespace protocol = ombrafell_stream::windows::gamepad;
using protocol::PadOutputKind;

// Button bits of a pad state.
namespace button {
inline constexpr std::uint32_t dpad_up = 0x0001;
inline constexpr std::uint32_t dpad_down = 0x0002;
inline constexpr std::uint32_t dpad_left = 0x0004;
inline constexpr std::uint32_t dpad_right = 0x0008;
inline constexpr std::uint32_t start = 0x0010;
inline constexpr std::uint32_t back = 0x0020;
inline constexpr std::uint32_t left_thumb = 0x0040;
inline constexpr std::uint32_t right_thumb = 0x0080;
inline constexpr std::uint32_t left_shoulder = 0x0100;
inline constexpr std::uint32_t right_shoulder = 0x0200;
inline constexpr std::uint32_t guide = 0x0400;
inline constexpr std::uint32_t a = 0x1000;
inline constexpr std::uint32_t b = 0x2000;
inline constexpr std::uint32_t x = 0x4000;
inline constexpr std::uint32_t y = 0x8000;
inline constexpr std::uint32_t extra1 = 0x100000;
inline constexpr std::uint32_t extra2 = 0x200000;
}  // namespace button

// The first 8 bytes of every record: the byte length of the whole record, the protocol
// version and a reserved field (0).
struct PadRequestHeader {
    std::uint32_t size = 0;
    std::uint16_t version = 0;
    std::uint16_t reserved = 0;
    bool operator==(const PadRequestHeader&) const = default;
};

// The header a record of `size` bytes carries: its size, the protocol version, reserved 0.
constexpr PadRequestHeader record_header(std::uint32_t size) { return {size, protocol::protocol_version, 0}; }

// A request to plug a pad of the model into the slot (PadCreateRequest without its header).
struct PadCreateRequest {
    std::uint32_t slot = 0;
    std::uint16_t model = 0;
    std::uint16_t reserved = 0;
};

// One complete pad state (PadStateRecord without its header).
struct PadStateRecord {
    std::uint32_t slot = 0;
    std::uint32_t buttons = 0;
    std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;  // up is positive on Y
    std::uint8_t lt = 0, rt = 0;
    std::uint16_t reserved = 0;
};

struct PadTouchRecord {
    std::uint32_t slot = 0;
    std::uint8_t contact = 0;
    std::uint8_t action = 0;
    std::uint16_t x = 0, y = 0;  // 0-65535 across the touchpad, y 0 at the top
    std::uint16_t reserved = 0;
};

struct PadMotionRecord {
    std::uint32_t slot = 0;
    std::uint8_t sensor = 0;  // 1 accelerometer (thousandths of m/s²), 2 gyroscope (thousandths of °/s)
    std::array<std::uint8_t, 3> reserved{};
    std::int32_t x = 0, y = 0, z = 0;
};

struct PadBatteryRecord {
    std::uint32_t slot = 0;
    std::uint8_t percent = 0;
    std::uint8_t power = 0;
    std::uint16_t reserved = 0;
};

// A destroy or poll request: the slot it names (PadSlotRequest without its header).
struct PadSlotRequest {
    std::uint32_t slot = 0;
};

// The header at the start of a request's buffer.
PadRequestHeader read_header(std::span<const std::uint8_t, protocol::header_size> bytes);
// Readers of whole records, header included; the span must hold the record's size.
PadCreateRequest read_create(std::span<const std::uint8_t, protocol::create_request_size> bytes);
PadSlotRequest read_slot(std::span<const std::uint8_t, protocol::slot_request_size> bytes);
PadStateRecord read_state(std::span<const std::uint8_t, protocol::state_record_size> bytes);
PadTouchRecord read_touch(std::span<const std::uint8_t, protocol::touch_record_size> bytes);
PadMotionRecord read_motion(std::span<const std::uint8_t, protocol::motion_record_size> bytes);
PadBatteryRecord read_battery(std::span<const std::uint8_t, protocol::battery_record_size> bytes);

// What the game's output reports set on a PlayStation or Switch Pro pad, kept across
// reports; its 32 bytes are the payload of an output-state record.
struct PadOutputState {
    std::uint16_t strong = 0;  // left, low-frequency motor
    std::uint16_t weak = 0;    // right, high-frequency motor
    std::uint8_t red = 0, green = 0, blue = 0;
    std::uint8_t valid = 0;  // which of the fields below a report set
    std::uint8_t player_leds = 0;
    std::uint8_t mute_led = 0;
    std::array<std::uint8_t, 11> left_trigger{};  // mode, then 10 parameter bytes
    std::array<std::uint8_t, 11> right_trigger{};

    bool operator==(const PadOutputState&) const = default;
};
namespace output_valid {
inline constexpr std::uint8_t lightbar = 0x01;
inline constexpr std::uint8_t trigger_effect = 0x02;
inline constexpr std::uint8_t player_leds = 0x04;
inline constexpr std::uint8_t mute_led = 0x08;
}  // namespace output_valid

std::array<std::uint8_t, 32> payload(const PadOutputState& state);

// The driver's answer to a query: the protocol versions it serves, the models it has
// profiles for (bit m - 1 for model m), a fixed value no client reads, and its slot count.
struct PadQueryReply {
    PadRequestHeader header = record_header(protocol::query_reply_size);
    std::uint16_t lowest_version = protocol::protocol_version;
    std::uint16_t highest_version = protocol::protocol_version;
    std::uint32_t models = 0;
    std::uint32_t constant = 0;
    std::uint32_t slots = 0;
    std::uint32_t reserved = 0;
};
void write(const PadQueryReply& reply, std::span<std::uint8_t, protocol::query_reply_size> out);

inline constexpr std::uint32_t output_payload_size = protocol::output_record_size - protocol::output_payload_offset;

// A pad's latest output, as a poll returns it. Every payload begins with the strong and
// the weak motor; bytes beyond its length are 0.
struct PadOutputRecord {
    PadRequestHeader header = record_header(protocol::output_record_size);
    std::uint32_t slot = 0;
    PadOutputKind kind = PadOutputKind::none;
    std::uint16_t payload_length = 0;
    std::array<std::uint8_t, output_payload_size> payload{};
    bool operator==(const PadOutputRecord&) const = default;
};
// The slot's output record of the kind: the payload cut to 32 bytes.
PadOutputRecord output_record(std::uint32_t slot, PadOutputKind kind, std::span<const std::uint8_t> payload);
void write(const PadOutputRecord& record, std::span<std::uint8_t, protocol::output_record_size> out);
// The record's 48 bytes.
std::array<std::uint8_t, protocol::output_record_size> bytes(const PadOutputRecord& record);

// Little-endian fields.
inline void put_u16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get_u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }
inline std::uint32_t get_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

}  // namespace ombrafell_driver
