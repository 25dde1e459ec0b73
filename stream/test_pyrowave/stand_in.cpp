// A stand-in for the PyroWave library with the same calls, for tests. Its "codec" carries the
// NV12 picture as it is, cut to the size budget: each packet is a header (offset of its bytes
// in the picture, bytes the whole frame carries) and up to the maximum packet size of bytes.
//
// Tests steer it through the environment: PYROWAVE_STAND_IN_FAIL="<call>:<status>" makes that
// call fail with the status (calls: device, encoder_create, encode, count, packetize,
// decoder_create, push, decode; "outside" makes packetize describe a packet past the end of the
// bitstream). `pyrowave_stand_in_counters` reports what happened.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stream/pyrowave/library.hpp"

using namespace ombrafell_stream::pyrowave;

namespace {

// Read by tests while an encoder runs on another thread.
struct Counters {
    // Devices and encoders are live counts, raised on create and lowered on destroy; decoders are
    // instead kept as two running totals, created and destroyed, so a test can tell both how many
    // were made and how many were released.
    std::atomic<std::uint64_t> devices{0};  // alive
    std::atomic<std::uint64_t> decoders_created{0};
    std::atomic<std::uint64_t> decoders_destroyed{0};
    // The target size passed to the most recent encode call, and below it the bitstream size
    // passed to the most recent packetize call.
    std::atomic<std::uint64_t> last_budget{0};
    std::atomic<std::uint64_t> last_bitstream_size{0};
    std::atomic<std::uint64_t> encoders{0};  // alive
    // The last picture encoded: where its two planes were, and its first luma byte and first
    // chroma pair.
    std::atomic<std::uint64_t> luma_address{0};
    std::atomic<std::uint64_t> chroma_address{0};
    // For example a luma byte of 16 with a chroma pair of 128 and 130 is stored as 0x828010.
    std::atomic<std::uint64_t> first_bytes{0};  // luma | blue << 8 | red << 16
};
// One set of counters for the whole loaded library; nothing resets them, so tests compare values
// before and after a step.
Counters counters;

// Each packet starts with two little-endian 32-bit words: where its payload starts in the carried
// picture, then how many bytes the whole frame carries.
constexpr std::size_t header_size = 8;

// The status a call is told to fail with, 0 when it is not.
std::int32_t failure(const char* call) {
    // The variable is read on every call, so a test may change it between calls; e.g. "encode:9"
    // makes only the encode call return 9, while a setting with no colon, another call name or a
    // status that atoi reads as 0 leaves every call working.
    const char* setting = std::getenv("PYROWAVE_STAND_IN_FAIL");
    if (setting == nullptr) return 0;
    std::string text = setting;
    auto colon = text.find(':');
    if (colon == std::string::npos || text.substr(0, colon) != call) return 0;
    return static_cast<std::int32_t>(std::atoi(text.c_str() + colon + 1));
}

// Little-endian: 0x01020304 is written as the bytes 04 03 02 01, and get_u32 below reads it back
// the same way.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Filled by encode, then sized by compute_num_packets and cut into packets by packetize, in that
// order.
struct EncoderState {
    std::uint32_t width, height;
    std::vector<std::uint8_t> carried;  // the picture's bytes that fit the budget
    std::size_t max_packet = 0;
};

// Holds the NV12 frame being rebuilt; received counts payload bytes pushed since the last decode
// and expected is the frame total named by the latest packet.
struct DecoderState {
    std::uint32_t width, height;
    std::vector<std::uint8_t> picture;  // NV12
    std::uint64_t received = 0;
    std::uint64_t expected = 0;
};

}  // namespace

extern "C" {

// The handle is a heap int whose only role is to be a non-zero value; an injected failure returns
// before anything is allocated or counted.
__attribute__((visibility("default"))) std::int32_t pyrowave_create_default_device(Handle* device) {
    if (auto status = failure("device")) return status;
    *device = reinterpret_cast<Handle>(new int(7));
    ++counters.devices;
    return 0;
}

__attribute__((visibility("default"))) void pyrowave_device_destroy(Handle device) {
    delete reinterpret_cast<int*>(device);
    --counters.devices;
}

__attribute__((visibility("default"))) std::int32_t pyrowave_encoder_create(const PyroWaveCodecInfo* info,
                                                                           Handle* encoder) {
    if (auto status = failure("encoder_create")) return status;
    // Status 1 is checked after the injected failure, so an injected status always wins over a bad
    // argument.
    if (info->device == 0 || info->width <= 0 || info->height <= 0) return 1;
    *encoder = reinterpret_cast<Handle>(
        new EncoderState{static_cast<std::uint32_t>(info->width), static_cast<std::uint32_t>(info->height), {}, 0});
    ++counters.encoders;
    return 0;
}

__attribute__((visibility("default"))) std::int32_t pyrowave_encoder_encode_cpu(Handle encoder,
                                                                               const PyroWavePicture* picture,
                                                                               std::uint64_t* target_size) {
    if (auto status = failure("encode")) return status;
    auto* state = reinterpret_cast<EncoderState*>(encoder);
    // Status 2 when the picture is not NV12 or its size differs from the one the encoder was
    // created with.
    if (picture->layout != layout_nv12 || picture->width != state->width || picture->height != state->height) return 2;
    counters.last_budget = *target_size;
    const auto* y = static_cast<const std::uint8_t*>(picture->planes[0]);
    const auto* uv = static_cast<const std::uint8_t*>(picture->planes[1]);
    counters.luma_address = reinterpret_cast<std::uintptr_t>(y);
    counters.chroma_address = reinterpret_cast<std::uintptr_t>(uv);
    counters.first_bytes = std::uint64_t{y[0]} | std::uint64_t{uv[0]} << 8 | std::uint64_t{uv[1]} << 16;
    const std::size_t luma = std::size_t{state->width} * state->height;
    // The budget cuts the picture from the end: at 256x128 the luma is 32768 bytes and the whole
    // NV12 picture 49152, so a budget of 1000000 keeps everything while 40000 keeps all of the
    // luma and only 7232 chroma bytes.
    const std::size_t keep = std::min<std::size_t>(luma * 3 / 2, *target_size);
    state->carried.assign(keep, 0);
    for (std::size_t i = 0; i < keep; ++i) {
        // Luma and then chroma go into one run of bytes; each plane is read as tightly packed rows
        // with no line stride.
        state->carried[i] = i < luma ? static_cast<const std::uint8_t*>(picture->planes[0])[i]
                                     : static_cast<const std::uint8_t*>(picture->planes[1])[i - luma];
    }
    return 0;
}

__attribute__((visibility("default"))) std::int32_t pyrowave_encoder_compute_num_packets(Handle encoder,
                                                                                        std::size_t max_packet_size,
                                                                                        std::uint64_t* count) {
    if (auto status = failure("count")) return status;
    auto* state = reinterpret_cast<EncoderState*>(encoder);
    // Status 3 when a packet cannot hold more than its header, which would leave a payload of zero
    // and a division by zero below.
    if (max_packet_size <= header_size) return 3;
    state->max_packet = max_packet_size;
    const std::size_t payload = max_packet_size - header_size;
    *count = (state->carried.size() + payload - 1) / payload;
    return 0;
}

__attribute__((visibility("default"))) std::int32_t pyrowave_encoder_packetize(
    Handle encoder, PyroWavePacket* packets, std::size_t max_packet_size, std::uint64_t* written,
    std::uint8_t* bitstream, std::uint64_t bitstream_size) {
    if (auto status = failure("packetize")) return status;
    auto* state = reinterpret_cast<EncoderState*>(encoder);
    counters.last_bitstream_size = bitstream_size;
    // The payload is recomputed from this call's argument, so the caller must pass the same
    // maximum it gave compute_num_packets or the packets array sized from that count may be too
    // short.
    const std::size_t payload = max_packet_size - header_size;
    std::uint64_t at = 0, n = 0;
    // Packets are laid back to back in the bitstream, each one header plus its slice of the
    // carried bytes.
    for (std::size_t from = 0; from < state->carried.size(); from += payload, ++n) {
        const std::size_t size = std::min(payload, state->carried.size() - from);
        // Status 4 as soon as the next packet would not fit; packets already written stay in the
        // buffers.
        if (at + header_size + size > bitstream_size) return 4;
        put_u32(bitstream + at, static_cast<std::uint32_t>(from));
        put_u32(bitstream + at + 4, static_cast<std::uint32_t>(state->carried.size()));
        std::memcpy(bitstream + at + header_size, state->carried.data() + from, size);
        packets[n] = {at, header_size + size};
        at += header_size + size;
    }
    // Test hook, enabled by a non-zero "outside" status: the last packet's offset is moved to the
    // final byte of the bitstream, so with its size it runs past the end.
    if (failure("outside") != 0 && n > 0) packets[n - 1].offset = bitstream_size - 1;
    *written = n;
    return 0;
}

__attribute__((visibility("default"))) void pyrowave_encoder_destroy(Handle encoder) {
    delete reinterpret_cast<EncoderState*>(encoder);
    --counters.encoders;
}

__attribute__((visibility("default"))) std::int32_t pyrowave_decoder_create(const PyroWaveDecoderInfo* info,
                                                                           Handle* decoder) {
    if (auto status = failure("decoder_create")) return status;
    if (info->device == 0 || info->width <= 0 || info->height <= 0) return 1;
    const auto w = static_cast<std::uint32_t>(info->width), h = static_cast<std::uint32_t>(info->height);
    *decoder = reinterpret_cast<Handle>(new DecoderState{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3 / 2, 128), 0, 0});
    ++counters.decoders_created;
    return 0;
}

__attribute__((visibility("default"))) std::int32_t pyrowave_decoder_push_packet(Handle decoder,
                                                                                const std::uint8_t* packet,
                                                                                std::uint64_t size) {
    if (auto status = failure("push")) return status;
    auto* state = reinterpret_cast<DecoderState*>(decoder);
    // Status 5 for a packet too short to hold its header.
    if (size < header_size) return 5;
    const std::uint64_t from = get_u32(packet), total = get_u32(packet + 4), n = size - header_size;
    // Status 6 unless the named total fits the picture and the payload fits inside it; the check
    // uses total - from so a large offset cannot overflow a sum, e.g. total 49152 and offset 48872
    // accept 280 bytes and refuse 281.
    if (total > state->picture.size() || from > total || n > total - from) return 6;
    std::memcpy(state->picture.data() + from, packet + header_size, n);
    // A packet pushed twice counts twice, and each packet replaces expected with its own total.
    state->received += n;
    state->expected = total;
    return 0;
}

__attribute__((visibility("default"))) std::uint8_t pyrowave_decoder_decode_is_ready(Handle decoder,
                                                                                    std::int32_t /*reserved*/) {
    auto* state = reinterpret_cast<DecoderState*>(decoder);
    // Before any packet expected is 0, so a fresh decoder or one just decoded is never ready.
    return state->expected > 0 && state->received >= state->expected ? 1 : 0;
}

__attribute__((visibility("default"))) std::int32_t pyrowave_decoder_decode_cpu_buffer_synchronous(
    Handle decoder, const PyroWavePicture* picture) {
    if (auto status = failure("decode")) return status;
    auto* state = reinterpret_cast<DecoderState*>(decoder);
    const std::size_t w = state->width, h = state->height;
    // Decoding needs planar output with room for a full luma plane and two quarter-size chroma
    // planes.
    if (picture->layout != layout_planar || picture->sizes[0] < w * h || picture->sizes[1] < w * h / 4 ||
        picture->sizes[2] < w * h / 4) {
        return 7;
    }
    auto* luma = static_cast<std::uint8_t*>(picture->planes[0]);
    auto* blue = static_cast<std::uint8_t*>(picture->planes[1]);
    auto* red = static_cast<std::uint8_t*>(picture->planes[2]);
    // Rows are copied one at a time so the caller's line stride may be wider than the picture.
    for (std::size_t y = 0; y < h; ++y) std::memcpy(luma + y * picture->line_sizes[0], &state->picture[y * w], w);
    const std::uint8_t* chroma = state->picture.data() + w * h;
    // NV12 chroma rows are w bytes of interleaved pairs; the first byte of each pair goes to the
    // blue plane and the second to the red one, so at width 256 each row yields 128 values per
    // plane.
    for (std::size_t y = 0; y < h / 2; ++y) {
        for (std::size_t x = 0; x < w / 2; ++x) {
            blue[y * picture->line_sizes[1] + x] = chroma[y * w + 2 * x];
            red[y * picture->line_sizes[2] + x] = chroma[y * w + 2 * x + 1];
        }
    }
    // Only the counts are reset: the next frame must be pushed again in full to become ready,
    // while bytes it never resends keep the previous frame's values.
    state->received = 0;
    state->expected = 0;
    return 0;
}

#ifndef STAND_IN_WITHOUT_DECODER_DESTROY
__attribute__((visibility("default"))) void pyrowave_decoder_destroy(Handle decoder) {
    delete reinterpret_cast<DecoderState*>(decoder);
    ++counters.decoders_destroyed;
}
#endif

// devices alive, decoders created, decoders destroyed, last budget, last bitstream size,
// encoders alive, the last picture's luma and chroma addresses and its first bytes.
__attribute__((visibility("default"))) void pyrowave_stand_in_counters(std::uint64_t out[9]) {
    // Each counter is loaded on its own, so values read while another thread works need not come
    // from one moment.
    out[0] = counters.devices;
    out[1] = counters.decoders_created;
    out[2] = counters.decoders_destroyed;
    out[3] = counters.last_budget;
    out[4] = counters.last_bitstream_size;
    out[5] = counters.encoders;
    out[6] = counters.luma_address;
    out[7] = counters.chroma_address;
    out[8] = counters.first_bytes;
}

}  // extern "C"
