/*
 * Converts between the device interface's little-endian byte records and the driver's structs.
 * Each reader takes a fixed-size span holding a whole record, header included, and pulls each
 * field from its offset. The writers lay the header down with put_header and then the body.
 * payload packs a PadOutputState into 32 bytes. output_record fits any payload into a record, and
 * bytes returns a whole record by way of write.
 */
#include "driver/records.hpp"

#include <algorithm>

namespace ombrafell_driver {

namespace {

// Writes the size at offset 0, the version at 4 and reserved at 6, the same places read_header
// reads them from; both writers use it.
void put_header(std::uint8_t* at, const PadRequestHeader& header) {
    put_u32(at, header.size);
    put_u16(at + 4, header.version);
    put_u16(at + 6, header.reserved);
}

}  // namespace

PadRequestHeader read_header(std::span<const std::uint8_t, protocol::header_size> b) {
    return PadRequestHeader{get_u32(&b[0]), get_u16(&b[4]), get_u16(&b[6])};
}

// The span starts with the 8-byte header, so the body fields start at offset 8; read_header reads
// the header separately.
PadCreateRequest read_create(std::span<const std::uint8_t, protocol::create_request_size> b) {
    return PadCreateRequest{get_u32(&b[8]), get_u16(&b[12]), get_u16(&b[14])};
}

PadSlotRequest read_slot(std::span<const std::uint8_t, protocol::slot_request_size> b) {
    return PadSlotRequest{get_u32(&b[8])};
}

PadStateRecord read_state(std::span<const std::uint8_t, protocol::state_record_size> b) {
    PadStateRecord r;
    r.slot = get_u32(&b[8]);
    r.buttons = get_u32(&b[12]);
    // The sticks arrive as unsigned 16-bit values and are converted to signed, so 0xFFFF reads as
    // -1 and 0x8000 as -32768.
    r.lx = static_cast<std::int16_t>(get_u16(&b[16]));
    r.ly = static_cast<std::int16_t>(get_u16(&b[18]));
    r.rx = static_cast<std::int16_t>(get_u16(&b[20]));
    r.ry = static_cast<std::int16_t>(get_u16(&b[22]));
    // Each trigger is one byte, 0 to 255.
    r.lt = b[24];
    r.rt = b[25];
    r.reserved = get_u16(&b[26]);
    return r;
}

PadTouchRecord read_touch(std::span<const std::uint8_t, protocol::touch_record_size> b) {
    PadTouchRecord r;
    r.slot = get_u32(&b[8]);
    r.contact = b[12];
    r.action = b[13];
    r.x = get_u16(&b[14]);
    r.y = get_u16(&b[16]);
    r.reserved = get_u16(&b[20]);
    return r;
}

PadMotionRecord read_motion(std::span<const std::uint8_t, protocol::motion_record_size> b) {
    PadMotionRecord r;
    r.slot = get_u32(&b[8]);
    r.sensor = b[12];
    // The three reserved bytes are copied as they are, which puts x at offset 16.
    r.reserved = {b[13], b[14], b[15]};
    // Each axis is read unsigned and converted to signed, so 0xFFFFFC18 gives -1000; for the
    // accelerometer that is -1 m/s².
    r.x = static_cast<std::int32_t>(get_u32(&b[16]));
    r.y = static_cast<std::int32_t>(get_u32(&b[20]));
    r.z = static_cast<std::int32_t>(get_u32(&b[24]));
    return r;
}

PadBatteryRecord read_battery(std::span<const std::uint8_t, protocol::battery_record_size> b) {
    PadBatteryRecord r;
    r.slot = get_u32(&b[8]);
    r.percent = b[12];
    r.power = b[13];
    r.reserved = get_u16(&b[14]);
    return r;
}

std::array<std::uint8_t, 32> payload(const PadOutputState& s) {
    // Bytes 0-9 hold the scalar fields, 10-20 the left trigger's 11 bytes and 21-31 the right
    // trigger's, so all 32 bytes are set.
    std::array<std::uint8_t, 32> out{};
    put_u16(&out[0], s.strong);
    put_u16(&out[2], s.weak);
    out[4] = s.red;
    out[5] = s.green;
    out[6] = s.blue;
    out[7] = s.valid;
    out[8] = s.player_leds;
    out[9] = s.mute_led;
    std::copy(s.left_trigger.begin(), s.left_trigger.end(), out.begin() + 10);
    std::copy(s.right_trigger.begin(), s.right_trigger.end(), out.begin() + 21);
    return out;
}

void write(const PadQueryReply& reply, std::span<std::uint8_t, protocol::query_reply_size> out) {
    std::uint8_t* at = out.data();
    put_header(at, reply.header);
    put_u16(at + protocol::query_lowest_offset, reply.lowest_version);
    put_u16(at + protocol::query_highest_offset, reply.highest_version);
    put_u32(at + protocol::query_models_offset, reply.models);
    put_u32(at + 16, reply.constant);
    put_u32(at + 20, reply.slots);
    put_u32(at + 24, reply.reserved);
}

PadOutputRecord output_record(std::uint32_t slot, PadOutputKind kind, std::span<const std::uint8_t> payload) {
    PadOutputRecord r;
    // A longer span keeps only its first output_payload_size bytes. A shorter one leaves the rest
    // of r.payload at 0 from its initializer, and payload_length tells how many bytes are real.
    const std::size_t length = std::min<std::size_t>(payload.size(), output_payload_size);
    r.slot = slot;
    r.kind = kind;
    r.payload_length = static_cast<std::uint16_t>(length);
    std::copy_n(payload.begin(), length, r.payload.begin());
    return r;
}

void write(const PadOutputRecord& record, std::span<std::uint8_t, protocol::output_record_size> out) {
    std::uint8_t* at = out.data();
    put_header(at, record.header);
    put_u32(at + 8, record.slot);
    put_u16(at + protocol::output_kind_offset, static_cast<std::uint16_t>(record.kind));
    put_u16(at + 14, record.payload_length);
    // The whole payload array is copied, not just payload_length bytes, so bytes past the length
    // go out as the zeros the array holds.
    std::copy(record.payload.begin(), record.payload.end(), at + protocol::output_payload_offset);
}

std::array<std::uint8_t, protocol::output_record_size> bytes(const PadOutputRecord& record) {
    // The array starts zero-filled, so any byte that write does not set stays 0.
    std::array<std::uint8_t, protocol::output_record_size> out{};
    write(record, out);
    return out;
}

}  // namespace ombrafell_driver
