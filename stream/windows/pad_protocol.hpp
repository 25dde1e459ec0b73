// The virtual gamepad driver's device interface: its class, I/O control codes and the
// byte layout of every request and reply. The driver and the engine's client both follow
// these numbers; every record is little-endian and packed, at the offsets given here.
#pragma once

#include <cstdint>
#include <string_view>

#include "stream/windows/guid.hpp"

namespace ombrafell_stream::windows::gamepad {

// The device interface class under which a present driver device is listed.
inline constexpr Guid PadInterfaceGuid{0x27DEBBF5, 0x1D1E, 0x4E9C, {0x90, 0x6D, 0xD1, 0x04, 0xB1, 0x41, 0x8B, 0x2B}};

// The one protocol version that requests carry in their header.
inline constexpr std::uint16_t protocol_version = 2;

// CTL_CODE(device type, function, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS).
constexpr std::uint32_t ctl_code(std::uint32_t device_type, std::uint32_t function) {
    constexpr std::uint32_t method_buffered = 0;
    constexpr std::uint32_t read_write_access = 0x0001 | 0x0002;
    return (device_type << 16) | (read_write_access << 14) | (function << 2) | method_buffered;
}
inline constexpr std::uint32_t file_device_unknown = 0x22;

inline constexpr std::uint32_t IOCTL_PAD_QUERY = ctl_code(file_device_unknown, 0x800);
inline constexpr std::uint32_t IOCTL_PAD_CREATE = ctl_code(file_device_unknown, 0x801);
inline constexpr std::uint32_t IOCTL_PAD_DESTROY = ctl_code(file_device_unknown, 0x802);
inline constexpr std::uint32_t IOCTL_PAD_SUBMIT = ctl_code(file_device_unknown, 0x803);
inline constexpr std::uint32_t IOCTL_PAD_POLL_OUTPUT = ctl_code(file_device_unknown, 0x804);
inline constexpr std::uint32_t IOCTL_PAD_SET_TOUCH = ctl_code(file_device_unknown, 0x805);
inline constexpr std::uint32_t IOCTL_PAD_SET_MOTION = ctl_code(file_device_unknown, 0x806);
inline constexpr std::uint32_t IOCTL_PAD_SET_BATTERY = ctl_code(file_device_unknown, 0x807);
static_assert(IOCTL_PAD_QUERY == 0x22E000 && IOCTL_PAD_SET_BATTERY == 0x22E01C);

// PadRequestHeader, the first 8 bytes of every record: u32 size of the whole record,
// u16 protocol version, u16 reserved (0).
inline constexpr std::uint32_t header_size = 8;

// PadQueryReply (28 bytes): header; 8 u16 lowest version; 10 u16 highest version;
// 12 u32 supported-model mask (bit m - 1 for model m); 16 u32 63; 20 u32 slot count;
// 24 u32 reserved.
inline constexpr std::uint32_t query_reply_size = 28;
inline constexpr std::uint32_t query_lowest_offset = 8;
inline constexpr std::uint32_t query_highest_offset = 10;
inline constexpr std::uint32_t query_models_offset = 12;

// PadCreateRequest (16 bytes): header; 8 u32 slot; 12 u16 model; 14 u16 reserved.
inline constexpr std::uint32_t create_request_size = 16;
// PadSlotRequest (12 bytes), for destroy and poll: header; 8 u32 slot.
inline constexpr std::uint32_t slot_request_size = 12;
// PadStateRecord (28 bytes): header; 8 u32 slot; 12 u32 buttons; 16, 18, 20, 22 i16 left
// x, left y, right x, right y; 24 u8 left trigger; 25 u8 right trigger; 26 u16 reserved.
inline constexpr std::uint32_t state_record_size = 28;
// PadOutputRecord (48 bytes): header; 8 u32 slot; 12 u16 kind; 14 u16 payload length;
// 16 32-byte payload, which always begins with the u16 strong and u16 weak motors.
inline constexpr std::uint32_t output_record_size = 48;
inline constexpr std::uint32_t output_kind_offset = 12;
inline constexpr std::uint32_t output_payload_offset = 16;
// PadTouchRecord, PadMotionRecord, PadBatteryRecord (the engine sends none of them).
inline constexpr std::uint32_t touch_record_size = 22;
inline constexpr std::uint32_t motion_record_size = 28;
inline constexpr std::uint32_t battery_record_size = 16;

inline constexpr std::uint32_t slot_count = 16;

// Controller models, sent as u16 in the create request.
enum class PadModel : std::uint16_t { XboxOneS = 3, XboxSeries = 4, DualShock4 = 5, DualSense = 6, SwitchPro = 7 };

// "XboxOneS", "XboxSeries", "DualShock4", "DualSense", "SwitchPro".
std::string_view name(PadModel model);

// Whether a supported-model mask offers the model.
constexpr bool offers(std::uint32_t mask, PadModel model) {
    auto bit = static_cast<std::uint32_t>(model) - 1;
    return bit < 32 && (mask >> bit & 1u) != 0;
}

// The kind of a pad's output record. Every kind that carries motors starts its payload
// with them; kind 1 belongs to models without a built-in profile.
enum class PadOutputKind : std::uint16_t {
    none = 0,
    motors = 1,
    effect_mix = 3,
    xbox_actuators = 4,
    output_state = 5,
};

}  // namespace ombrafell_stream::windows::gamepad
