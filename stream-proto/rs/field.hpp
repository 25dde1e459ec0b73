// GF(2^16) arithmetic for the parity coder.
//
// Elements are 16-bit words holding the element's coordinates in a Cantor basis of
// GF(2^16) (field polynomial x^16 + x^5 + x^3 + x^2 + 1), so addition is XOR and the
// additive FFT's evaluation point i is simply the word i. Multiplication goes through
// discrete logarithms; a log of 65535 is reserved to mean "the element 0" where a
// multiplier may be zero (FFT twiddles).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ombrafell_stream_proto::rs::field {

inline constexpr unsigned kBits = 16;
inline constexpr unsigned kOrder = 65536;
inline constexpr unsigned kModulus = 65535;  // multiplicative group order
inline constexpr std::uint32_t kPolynomial = 0x1002D;
inline constexpr std::uint16_t kZeroLog = 65535;

// Multiplication by one fixed constant, as lookup tables on the four nibbles of an
// element: lo[k][v] and hi[k][v] are the low and high bytes of constant * (v << 4k).
// Multiplication by a constant is linear over GF(2), so the product of any element is
// the XOR of the four entries its nibbles select. The layout suits byte shuffles.
struct alignas(64) MulTable {
    std::uint8_t lo[4][16];
    std::uint8_t hi[4][16];
};

// The same multiplication as four 8×8 matrices over GF(2), in the form the affine byte
// instructions take (row of output bit i in byte 7 - i, one bit per input bit): the
// product's low byte is lo_lo(x low byte) ^ lo_hi(x high byte), its high byte
// hi_lo(x low byte) ^ hi_hi(x high byte).
struct BitMatrices {
    std::uint64_t lo_lo, lo_hi, hi_lo, hi_hi;
};

struct Tables {
    std::array<std::uint16_t, kOrder> log;  // log[0] = kZeroLog
    std::array<std::uint16_t, kOrder> exp;  // exp[kModulus] = exp[0] = 1
    // Logs of the FFT twiddle factors: the butterfly of the layer with distance d on
    // the block that starts at point r uses skew[r + d - 1] (kZeroLog when it is 0).
    std::array<std::uint16_t, kModulus> skew;
    // Multiplication tables for every log 0..65534; entry kZeroLog multiplies by 0.
    std::unique_ptr<MulTable[]> mul;
    // The same as bit matrices.
    std::unique_ptr<BitMatrices[]> bits;
};

// The tables, built on first use (thread-safe).
const Tables& tables();

inline std::uint16_t add_mod(std::uint32_t a, std::uint32_t b) {
    std::uint32_t s = a + b;
    return static_cast<std::uint16_t>(s >= kModulus ? s - kModulus : s);
}

// x times the element whose log is `log` (0..65534).
inline std::uint16_t mul_log(const Tables& t, std::uint16_t x, std::uint16_t log) {
    if (x == 0) return 0;
    return t.exp[add_mod(t.log[x], log)];
}

}  // namespace ombrafell_stream_proto::rs::field
