// Inner loops of the parity coder over whole shards. Shard bytes map to field elements
// in 64-byte blocks: element j (0..31) of a block has its low byte at offset j and its
// high byte at offset 32 + j. Byte counts are multiples of 64.
//
// Every path computes the same field operations, so all give identical bytes; the
// fastest one the processor supports is chosen at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream-proto/rs/field.hpp"

namespace ombrafell_stream_proto::rs {

enum class Backend : std::uint8_t { portable = 0, ssse3 = 1, avx2 = 2 };

struct Kernels {
    Backend backend;
    // x ^= y
    void (*xor_into)(std::uint8_t* x, const std::uint8_t* y, std::size_t bytes);
    // out = in * c
    void (*mul)(std::uint8_t* out, const std::uint8_t* in, const field::MulTable& c,
                std::size_t bytes);
    // FFT butterfly: x ^= y * c; y ^= x
    void (*fft2)(std::uint8_t* x, std::uint8_t* y, const field::MulTable& c, std::size_t bytes);
    // Inverse FFT butterfly: y ^= x; x ^= y * c
    void (*ifft2)(std::uint8_t* x, std::uint8_t* y, const field::MulTable& c, std::size_t bytes);
    // Two FFT layers on w0..w3 (distance 2 with c02, then distance 1 with c01 and c23).
    void (*fft4)(std::uint8_t* w0, std::uint8_t* w1, std::uint8_t* w2, std::uint8_t* w3,
                 const field::MulTable& c01, const field::MulTable& c23, const field::MulTable& c02,
                 std::size_t bytes);
    // Two inverse FFT layers (distance 1 with c01 and c23, then distance 2 with c02).
    void (*ifft4)(std::uint8_t* w0, std::uint8_t* w1, std::uint8_t* w2, std::uint8_t* w3,
                  const field::MulTable& c01, const field::MulTable& c23,
                  const field::MulTable& c02, std::size_t bytes);
};

const Kernels& portable_kernels();
// Null when the processor lacks the instructions.
const Kernels* ssse3_kernels();
const Kernels* avx2_kernels();

}  // namespace ombrafell_stream_proto::rs
