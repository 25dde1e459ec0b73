// Inner loops of the parity coder over whole shards. Shard bytes map to field elements
// in 64-byte blocks: element j (0..31) of a block has its low byte at offset j and its
// high byte at offset 32 + j. Byte counts are multiples of 64.
//
// Every path computes the same field operations, so all give identical bytes; the
// fastest one the processor supports is chosen at run time. A constant factor is given
// by its log into the field's tables (kZeroLog for the factor 0).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream-proto/rs/field.hpp"

namespace ombrafell_stream_proto::rs {

// The paths, slowest first. avx512 multiplies with 512-bit byte shuffles, gfni with
// 512-bit affine byte transforms.
enum class Backend : std::uint8_t { portable = 0, ssse3 = 1, avx2 = 2, avx512 = 3, gfni = 4 };

inline constexpr Backend kBackends[] = {Backend::portable, Backend::ssse3, Backend::avx2,
                                        Backend::avx512, Backend::gfni};

const char* backend_name(Backend backend);

using field::Tables;

struct Kernels {
    Backend backend;
    // x ^= y
    void (*xor_into)(std::uint8_t* x, const std::uint8_t* y, std::size_t bytes);
    // x ^= ys[0] ^ ys[1] ^ ... ^ ys[count - 1]
    void (*xor_many)(std::uint8_t* x, const std::uint8_t* const* ys, std::size_t count,
                     std::size_t bytes);
    // out = in * c
    void (*mul)(std::uint8_t* out, const std::uint8_t* in, const Tables& t, std::uint16_t c,
                std::size_t bytes);
    // FFT butterfly: x ^= y * c; y ^= x
    void (*fft2)(std::uint8_t* x, std::uint8_t* y, const Tables& t, std::uint16_t c,
                 std::size_t bytes);
    // Inverse FFT butterfly: y ^= x; x ^= y * c
    void (*ifft2)(std::uint8_t* x, std::uint8_t* y, const Tables& t, std::uint16_t c,
                  std::size_t bytes);
    // Two FFT layers on w0..w3 (distance 2 with c02, then distance 1 with c01 and c23).
    void (*fft4)(std::uint8_t* w0, std::uint8_t* w1, std::uint8_t* w2, std::uint8_t* w3,
                 const Tables& t, std::uint16_t c01, std::uint16_t c23, std::uint16_t c02,
                 std::size_t bytes);
    // Two inverse FFT layers (distance 1 with c01 and c23, then distance 2 with c02).
    void (*ifft4)(std::uint8_t* w0, std::uint8_t* w1, std::uint8_t* w2, std::uint8_t* w3,
                  const Tables& t, std::uint16_t c01, std::uint16_t c23, std::uint16_t c02,
                  std::size_t bytes);
};

const Kernels& portable_kernels();
// Null when the processor (or the system, for the 512-bit registers) lacks the instructions.
const Kernels* ssse3_kernels();
const Kernels* avx2_kernels();
const Kernels* avx512_kernels();
const Kernels* gfni_kernels();

}  // namespace ombrafell_stream_proto::rs
