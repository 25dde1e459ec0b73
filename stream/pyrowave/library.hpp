// The PyroWave codec library, which the engine does not link: it is loaded at run time from
// the program's own folder, once per process, and the engine works without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "stream/error.hpp"

namespace ombrafell_stream::pyrowave {

// The library's file name beside the program.
inline constexpr std::string_view file_name = "libpyrowave-shared-1.so";

// The library's opaque handles; 0 is never valid.
using Handle = std::uintptr_t;

// The records the library takes (natural alignment, as its C interface declares them).
struct PyroWaveCodecInfo {
    Handle device;
    std::int32_t width;
    std::int32_t height;
    std::int32_t reserved;  // 0
};
struct PyroWaveDecoderInfo {
    Handle device;
    std::int32_t width;
    std::int32_t height;
    std::int32_t reserved;  // 0
    std::uint8_t reserved_flag;  // 0
};
struct PyroWavePicture {
    void* planes[3];
    std::uint64_t line_sizes[3];
    std::uint64_t sizes[3];
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t layout;
};
struct PyroWavePacket {
    std::uint64_t offset;
    std::uint64_t size;
};

// Picture layouts: NV12 (luma, interleaved chroma), or three planes (luma, blue difference,
// red difference, chroma at half width and height).
inline constexpr std::uint32_t layout_nv12 = 0;
inline constexpr std::uint32_t layout_planar = 1;

// The largest packet the engine asks the encoder for.
inline constexpr std::size_t max_packet_size = 16384;

extern "C" {
using CreateDefaultDeviceFn = std::int32_t (*)(Handle* device);
using DeviceDestroyFn = void (*)(Handle device);
using EncoderCreateFn = std::int32_t (*)(const PyroWaveCodecInfo* info, Handle* encoder);
using EncoderEncodeCpuFn = std::int32_t (*)(Handle encoder, const PyroWavePicture* picture, std::uint64_t* target_size);
using EncoderComputeNumPacketsFn = std::int32_t (*)(Handle encoder, std::size_t max_packet_size, std::uint64_t* count);
using EncoderPacketizeFn = std::int32_t (*)(Handle encoder, PyroWavePacket* packets, std::size_t max_packet_size,
                                            std::uint64_t* written, std::uint8_t* bitstream,
                                            std::uint64_t bitstream_size);
using EncoderDestroyFn = void (*)(Handle encoder);
using DecoderCreateFn = std::int32_t (*)(const PyroWaveDecoderInfo* info, Handle* decoder);
using DecoderPushPacketFn = std::int32_t (*)(Handle decoder, const std::uint8_t* packet, std::uint64_t size);
using DecoderDecodeIsReadyFn = std::uint8_t (*)(Handle decoder, std::int32_t reserved);
using DecoderDecodeCpuFn = std::int32_t (*)(Handle decoder, const PyroWavePicture* picture);
using DecoderDestroyFn = void (*)(Handle decoder);
}

// The loaded library: its twelve entry points. Once loaded it stays loaded.
struct Library {
    void* module = nullptr;
    CreateDefaultDeviceFn create_default_device = nullptr;
    DeviceDestroyFn device_destroy = nullptr;
    EncoderCreateFn encoder_create = nullptr;
    EncoderEncodeCpuFn encoder_encode_cpu = nullptr;
    EncoderComputeNumPacketsFn encoder_compute_num_packets = nullptr;
    EncoderPacketizeFn encoder_packetize = nullptr;
    EncoderDestroyFn encoder_destroy = nullptr;
    DecoderCreateFn decoder_create = nullptr;
    DecoderPushPacketFn decoder_push_packet = nullptr;
    DecoderDecodeIsReadyFn decoder_decode_is_ready = nullptr;
    DecoderDecodeCpuFn decoder_decode_cpu_buffer_synchronous = nullptr;
    DecoderDestroyFn decoder_destroy = nullptr;

    // Loads the library from the running program's folder.
    static Result<Library> load();
    // Loads the library file at `path` and resolves every entry point.
    static Result<Library> load_file(const std::filesystem::path& path);
};

// The process's library: loaded on first use, from any thread, exactly once; later calls give
// the same answer, a failure included (none, after logging why).
const Library* library();

}  // namespace ombrafell_stream::pyrowave
