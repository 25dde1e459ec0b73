// AVX2 inner loops: one 64-byte block (32 elements) per step, nibble products by
// byte shuffles. Compiled per function for AVX2; chosen only when the processor has it.
#include <immintrin.h>

#include "stream-proto/rs/kernels.hpp"

// Each loop carries this attribute so the compiler may emit AVX2 instructions in that function
// alone, which is why the table is handed out only after the processor check at the end.
#define OMB_AVX2 __attribute__((target("avx2")))
#define OMB_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace ombrafell_stream_proto::rs {
namespace {

using field::MulTable;

// A constant's nibble tables in registers: each 16-byte row of MulTable is held twice, once per
// 128-bit lane, because the 256-bit byte shuffle looks up only within its own lane, and the two
// lanes carry elements 0..15 and 16..31 of a block.
struct Table {
    __m256i lo[4];
    __m256i hi[4];
};

// Called once per kernel call, before the byte loop, so the broadcasts are not repeated per block.
OMB_AVX2_INLINE Table load_table(const MulTable& c) {
    Table t;
    for (int k = 0; k < 4; ++k) {
        t.lo[k] =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.lo[k])));
        t.hi[k] =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.hi[k])));
    }
    return t;
}

OMB_AVX2_INLINE __m256i load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
OMB_AVX2_INLINE void store(std::uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// (plo, phi) = (lo, hi) * c
OMB_AVX2_INLINE void mul_vec(const Table& t, __m256i lo, __m256i hi, __m256i& plo, __m256i& phi) {
    // Worked example: element 0xABCD has low byte 0xCD and high byte 0xAB, so n0 = 0xD, n1 = 0xC,
    // n2 = 0xB, n3 = 0xA, each indexing its own table row.
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const __m256i n0 = _mm256_and_si256(lo, mask);
    // There is no byte shift, so a 64-bit shift is used; it drags the neighbouring byte's bits
    // into each byte's top nibble, but the mask keeps only the low four bits, which are this
    // byte's own high nibble.
    const __m256i n1 = _mm256_and_si256(_mm256_srli_epi64(lo, 4), mask);
    const __m256i n2 = _mm256_and_si256(hi, mask);
    const __m256i n3 = _mm256_and_si256(_mm256_srli_epi64(hi, 4), mask);
    // Masked indices stay below 16, so no shuffle byte is zeroed by a set top bit; XOR of the four
    // selected parts is the product because multiplying by a constant is linear over GF(2).
    plo = _mm256_xor_si256(
        _mm256_xor_si256(_mm256_shuffle_epi8(t.lo[0], n0), _mm256_shuffle_epi8(t.lo[1], n1)),
        _mm256_xor_si256(_mm256_shuffle_epi8(t.lo[2], n2), _mm256_shuffle_epi8(t.lo[3], n3)));
    phi = _mm256_xor_si256(
        _mm256_xor_si256(_mm256_shuffle_epi8(t.hi[0], n0), _mm256_shuffle_epi8(t.hi[1], n1)),
        _mm256_xor_si256(_mm256_shuffle_epi8(t.hi[2], n2), _mm256_shuffle_epi8(t.hi[3], n3)));
}

// x ^= y * c; y ^= x
OMB_AVX2_INLINE void fft_vec(const Table& t, __m256i& xlo, __m256i& xhi, __m256i& ylo,
                             __m256i& yhi) {
    __m256i plo, phi;
    mul_vec(t, ylo, yhi, plo, phi);
    xlo = _mm256_xor_si256(xlo, plo);
    xhi = _mm256_xor_si256(xhi, phi);
    // y takes the updated x, so the product must reach x first; reordering these lines computes a
    // different butterfly.
    ylo = _mm256_xor_si256(ylo, xlo);
    yhi = _mm256_xor_si256(yhi, xhi);
}

// y ^= x; x ^= y * c
OMB_AVX2_INLINE void ifft_vec(const Table& t, __m256i& xlo, __m256i& xhi, __m256i& ylo,
                              __m256i& yhi) {
    // Undoes fft_vec for the same table: y' ^ x' restores y, then x' ^ y * c restores x.
    ylo = _mm256_xor_si256(ylo, xlo);
    yhi = _mm256_xor_si256(yhi, xhi);
    __m256i plo, phi;
    mul_vec(t, ylo, yhi, plo, phi);
    xlo = _mm256_xor_si256(xlo, plo);
    xhi = _mm256_xor_si256(xhi, phi);
}

// The loop steps whole 64-byte blocks, so byte counts must be multiples of 64.
OMB_AVX2 void xor_into(std::uint8_t* x, const std::uint8_t* y, std::size_t bytes) {
    for (std::size_t off = 0; off < bytes; off += 64) {
        store(x + off, _mm256_xor_si256(load(x + off), load(y + off)));
        store(x + off + 32, _mm256_xor_si256(load(x + off + 32), load(y + off + 32)));
    }
}

OMB_AVX2 void xor_many(std::uint8_t* x, const std::uint8_t* const* ys, std::size_t count,
                       std::size_t bytes) {
    for (std::size_t off = 0; off < bytes; off += 64) {
        // Every source is folded into two registers and x is stored once per block, however many
        // sources there are; with count 0 x is rewritten unchanged.
        __m256i a = load(x + off), b = load(x + off + 32);
        for (std::size_t k = 0; k < count; ++k) {
            a = _mm256_xor_si256(a, load(ys[k] + off));
            b = _mm256_xor_si256(b, load(ys[k] + off + 32));
        }
        store(x + off, a);
        store(x + off + 32, b);
    }
}

OMB_AVX2 void mul(std::uint8_t* out, const std::uint8_t* in, const Tables& tab, std::uint16_t log,
    std::size_t bytes) {
    // At log kZeroLog the table entries multiply by 0, so out becomes all zero bytes.
    const MulTable& c = tab.mul[log];
    const Table t = load_table(c);
    for (std::size_t off = 0; off < bytes; off += 64) {
        __m256i plo, phi;
        mul_vec(t, load(in + off), load(in + off + 32), plo, phi);
        store(out + off, plo);
        store(out + off + 32, phi);
    }
}

// With log kZeroLog the product is zero and each butterfly reduces to y ^= x.
OMB_AVX2 void fft2(std::uint8_t* x, std::uint8_t* y, const Tables& tab, std::uint16_t log,
    std::size_t bytes) {
    const MulTable& c = tab.mul[log];
    const Table t = load_table(c);
    for (std::size_t off = 0; off < bytes; off += 64) {
        __m256i xlo = load(x + off), xhi = load(x + off + 32);
        __m256i ylo = load(y + off), yhi = load(y + off + 32);
        fft_vec(t, xlo, xhi, ylo, yhi);
        store(x + off, xlo), store(x + off + 32, xhi);
        store(y + off, ylo), store(y + off + 32, yhi);
    }
}

OMB_AVX2 void ifft2(std::uint8_t* x, std::uint8_t* y, const Tables& tab, std::uint16_t log,
    std::size_t bytes) {
    const MulTable& c = tab.mul[log];
    const Table t = load_table(c);
    for (std::size_t off = 0; off < bytes; off += 64) {
        __m256i xlo = load(x + off), xhi = load(x + off + 32);
        __m256i ylo = load(y + off), yhi = load(y + off + 32);
        ifft_vec(t, xlo, xhi, ylo, yhi);
        store(x + off, xlo), store(x + off + 32, xhi);
        store(y + off, ylo), store(y + off + 32, yhi);
    }
}

// Both layers run on one block in registers, so each of the four shards is loaded and stored once
// per block rather than once per layer.
OMB_AVX2 void fft4(std::uint8_t* w0, std::uint8_t* w1, std::uint8_t* w2, std::uint8_t* w3,
                   const Tables& tab, std::uint16_t l01, std::uint16_t l23, std::uint16_t l02,
    std::size_t bytes) {
    const MulTable &c01 = tab.mul[l01], &c23 = tab.mul[l23], &c02 = tab.mul[l02];
    const Table t01 = load_table(c01), t23 = load_table(c23), t02 = load_table(c02);
    for (std::size_t off = 0; off < bytes; off += 64) {
        __m256i a = load(w0 + off), ah = load(w0 + off + 32);
        __m256i b = load(w1 + off), bh = load(w1 + off + 32);
        __m256i c = load(w2 + off), ch = load(w2 + off + 32);
        __m256i d = load(w3 + off), dh = load(w3 + off + 32);
        // The distance-2 layer must come first: the distance-1 butterflies below read its results.
        fft_vec(t02, a, ah, c, ch);
        fft_vec(t02, b, bh, d, dh);
        fft_vec(t01, a, ah, b, bh);
        fft_vec(t23, c, ch, d, dh);
        store(w0 + off, a), store(w0 + off + 32, ah);
        store(w1 + off, b), store(w1 + off + 32, bh);
        store(w2 + off, c), store(w2 + off + 32, ch);
        store(w3 + off, d), store(w3 + off + 32, dh);
    }
}

OMB_AVX2 void ifft4(std::uint8_t* w0, std::uint8_t* w1, std::uint8_t* w2, std::uint8_t* w3,
                    const Tables& tab, std::uint16_t l01, std::uint16_t l23, std::uint16_t l02,
    std::size_t bytes) {
    const MulTable &c01 = tab.mul[l01], &c23 = tab.mul[l23], &c02 = tab.mul[l02];
    const Table t01 = load_table(c01), t23 = load_table(c23), t02 = load_table(c02);
    for (std::size_t off = 0; off < bytes; off += 64) {
        __m256i a = load(w0 + off), ah = load(w0 + off + 32);
        __m256i b = load(w1 + off), bh = load(w1 + off + 32);
        __m256i c = load(w2 + off), ch = load(w2 + off + 32);
        __m256i d = load(w3 + off), dh = load(w3 + off + 32);
        // fft4's butterflies inverted and in reverse order, so ifft4 with the same three logs
        // restores the shards fft4 changed.
        ifft_vec(t01, a, ah, b, bh);
        ifft_vec(t23, c, ch, d, dh);
        ifft_vec(t02, a, ah, c, ch);
        ifft_vec(t02, b, bh, d, dh);
        store(w0 + off, a), store(w0 + off + 32, ah);
        store(w1 + off, b), store(w1 + off + 32, bh);
        store(w2 + off, c), store(w2 + off + 32, ch);
        store(w3 + off, d), store(w3 + off + 32, dh);
    }
}

constexpr Kernels kAvx2{Backend::avx2, xor_into, xor_many, mul, fft2, ifft2, fft4, ifft4};

}  // namespace

const Kernels* avx2_kernels() {
    // The local static runs the processor check once, on first call, with thread-safe
    // initialisation; a null result tells the caller to take another path.
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported ? &kAvx2 : nullptr;
}

}  // namespace ombrafell_stream_proto::rs
