// SSSE3 inner loops: half a 64-byte block (16 elements) per step, nibble products by
// byte shuffles. Compiled per function for SSSE3; chosen only when the processor has it.
#include <immintrin.h>

#include "stream-proto/rs/kernels.hpp"

// Marks each loop so the compiler may use SSSE3 byte shuffles there alone; ssse3_kernels hands the
// table out only after the processor check.
#define OMB_SSSE3 __attribute__((target("ssse3")))
#define OMB_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline

namespace ombrafell_stream_proto::rs {
namespace {

using field::MulTable;

// One 16-byte register per MulTable row, the exact width of the byte shuffle's lookup, so no
// broadcast is needed.
struct Table {
    __m128i lo[4];
    __m128i hi[4];
};

// Done once per kernel call, ahead of the byte loop.
OMB_SSSE3_INLINE Table load_table(const MulTable& c) {
    Table t;
    for (int k = 0; k < 4; ++k) {
        t.lo[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.lo[k]));
        t.hi[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.hi[k]));
    }
    return t;
}

// Unaligned forms, so the shard pointers need no 16-byte alignment.
OMB_SSSE3_INLINE __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
OMB_SSSE3_INLINE void store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// (plo, phi) = (lo, hi) * c
OMB_SSSE3_INLINE void mul_vec(const Table& t, __m128i lo, __m128i hi, __m128i& plo, __m128i& phi) {
    // Worked example: 0x1234 has low byte 0x34 and high byte 0x12, giving n0 = 4, n1 = 3, n2 = 2,
    // n3 = 1.
    const __m128i mask = _mm_set1_epi8(0x0f);
    const __m128i n0 = _mm_and_si128(lo, mask);
    // The 64-bit shift also moves the next byte's low bits into each byte's top nibble; the mask
    // drops them and leaves the byte's own high nibble.
    const __m128i n1 = _mm_and_si128(_mm_srli_epi64(lo, 4), mask);
    const __m128i n2 = _mm_and_si128(hi, mask);
    const __m128i n3 = _mm_and_si128(_mm_srli_epi64(hi, 4), mask);
    // Indices below 16 never set the shuffle's zeroing bit; XOR of the four lookups is the product
    // because a constant multiplier is linear over GF(2).
    plo =
        _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(t.lo[0], n0), _mm_shuffle_epi8(t.lo[1], n1)),
                      _mm_xor_si128(_mm_shuffle_epi8(t.lo[2], n2), _mm_shuffle_epi8(t.lo[3], n3)));
    phi =
        _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(t.hi[0], n0), _mm_shuffle_epi8(t.hi[1], n1)),
                      _mm_xor_si128(_mm_shuffle_epi8(t.hi[2], n2), _mm_shuffle_epi8(t.hi[3], n3)));
}

// x ^= y * c; y ^= x
OMB_SSSE3_INLINE void fft_vec(const Table& t, __m128i& xlo, __m128i& xhi, __m128i& ylo,
                              __m128i& yhi) {
    __m128i plo, phi;
    mul_vec(t, ylo, yhi, plo, phi);
    xlo = _mm_xor_si128(xlo, plo);
    xhi = _mm_xor_si128(xhi, phi);
    // y must take x after the product is folded in; swapping the two halves of this step changes
    // the butterfly.
    ylo = _mm_xor_si128(ylo, xlo);
    yhi = _mm_xor_si128(yhi, xhi);
}

// y ^= x; x ^= y * c
OMB_SSSE3_INLINE void ifft_vec(const Table& t, __m128i& xlo, __m128i& xhi, __m128i& ylo,
                               __m128i& yhi) {
    // The exact reverse of fft_vec: y' ^ x' gives back y, then adding y * c to x' gives back x.
    ylo = _mm_xor_si128(ylo, xlo);
    yhi = _mm_xor_si128(yhi, xhi);
    __m128i plo, phi;
    mul_vec(t, ylo, yhi, plo, phi);
    xlo = _mm_xor_si128(xlo, plo);
    xhi = _mm_xor_si128(xhi, phi);
}

OMB_SSSE3 void xor_into(std::uint8_t* x, const std::uint8_t* y, std::size_t bytes) {
    // For each 64-byte block, off visits its first two 16-byte quarters, and off + 32 the matching
    // high bytes; at blk = 64, bytes 64..79 pair with 96..111, then 80..95 with 112..127.
    for (std::size_t blk = 0; blk < bytes; blk += 64)
        for (std::size_t off = blk; off < blk + 32; off += 16) {
            store(x + off, _mm_xor_si128(load(x + off), load(y + off)));
            store(x + off + 32, _mm_xor_si128(load(x + off + 32), load(y + off + 32)));
        }
}

OMB_SSSE3 void xor_many(std::uint8_t* x, const std::uint8_t* const* ys, std::size_t count,
                        std::size_t bytes) {
    // XOR is bytewise, so this walks the bytes straight through in 16-byte steps, keeping the sum
    // in one register and storing x once per step; with count 0 x is stored back unchanged.
    for (std::size_t off = 0; off < bytes; off += 16) {
        __m128i v = load(x + off);
        for (std::size_t k = 0; k < count; ++k) v = _mm_xor_si128(v, load(ys[k] + off));
        store(x + off, v);
    }
}

OMB_SSSE3 void mul(std::uint8_t* out, const std::uint8_t* in, const Tables& tab, std::uint16_t log,
    std::size_t bytes) {
    const MulTable& c = tab.mul[log];
    const Table t = load_table(c);
    // The same quarter walk as xor_into, so each register holds 16 whole elements, low bytes and
    // high bytes in matching positions.
    for (std::size_t blk = 0; blk < bytes; blk += 64)
        for (std::size_t off = blk; off < blk + 32; off += 16) {
            __m128i plo, phi;
            mul_vec(t, load(in + off), load(in + off + 32), plo, phi);
            store(out + off, plo);
            store(out + off + 32, phi);
        }
}

// With log kZeroLog the table yields zero and the butterfly is just y ^= x.
OMB_SSSE3 void fft2(std::uint8_t* x, std::uint8_t* y, const Tables& tab, std::uint16_t log,
    std::size_t bytes) {
    const MulTable& c = tab.mul[log];
    const Table t = load_table(c);
    for (std::size_t blk = 0; blk < bytes; blk += 64)
        for (std::size_t off = blk; off < blk + 32; off += 16) {
            __m128i xlo = load(x + off), xhi = load(x + off + 32);
            __m128i ylo = load(y + off), yhi = load(y + off + 32);
            fft_vec(t, xlo, xhi, ylo, yhi);
            store(x + off, xlo), store(x + off + 32, xhi);
            store(y + off, ylo), store(y + off + 32, yhi);
        }
}

// Run after fft2 with the same log, it restores both shards.
OMB_SSSE3 void ifft2(std::uint8_t* x, std::uint8_t* y, const Tables& tab, std::uint16_t log,
    std::size_t bytes) {
    const MulTable& c = tab.mul[log];
    const Table t = load_table(c);
    for (std::size_t blk = 0; blk < bytes; blk += 64)
        for (std::size_t off = blk; off < blk + 32; off += 16) {
            __m128i xlo = load(x + off), xhi = load(x + off + 32);
            __m128i ylo = load(y + off), yhi = load(y + off + 32);
            ifft_vec(t, xlo, xhi, ylo, yhi);
            store(x + off, xlo), store(x + off + 32, xhi);
            store(y + off, ylo), store(y + off + 32, yhi);
        }
}

OMB_SSSE3 void fft4(std::uint8_t* w0, std::uint8_t* w1, std::uint8_t* w2, std::uint8_t* w3,
                    const Tables& tab, std::uint16_t l01, std::uint16_t l23, std::uint16_t l02,
    std::size_t bytes) {
    // All three tables are loaded once, then both layers are applied to each 16-element slice of
    // the four shards while it sits in registers.
    const MulTable &c01 = tab.mul[l01], &c23 = tab.mul[l23], &c02 = tab.mul[l02];
    const Table t01 = load_table(c01), t23 = load_table(c23), t02 = load_table(c02);
    for (std::size_t blk = 0; blk < bytes; blk += 64)
        for (std::size_t off = blk; off < blk + 32; off += 16) {
            __m128i a = load(w0 + off), ah = load(w0 + off + 32);
            __m128i b = load(w1 + off), bh = load(w1 + off + 32);
            __m128i c = load(w2 + off), ch = load(w2 + off + 32);
            __m128i d = load(w3 + off), dh = load(w3 + off + 32);
            // Distance-2 layer under c02 first, w0 with w2 and w1 with w3; the distance-1 pairs
            // below read its results.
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

OMB_SSSE3 void ifft4(std::uint8_t* w0, std::uint8_t* w1, std::uint8_t* w2, std::uint8_t* w3,
                     const Tables& tab, std::uint16_t l01, std::uint16_t l23, std::uint16_t l02,
    std::size_t bytes) {
    const MulTable &c01 = tab.mul[l01], &c23 = tab.mul[l23], &c02 = tab.mul[l02];
    const Table t01 = load_table(c01), t23 = load_table(c23), t02 = load_table(c02);
    for (std::size_t blk = 0; blk < bytes; blk += 64)
        for (std::size_t off = blk; off < blk + 32; off += 16) {
            __m128i a = load(w0 + off), ah = load(w0 + off + 32);
            __m128i b = load(w1 + off), bh = load(w1 + off + 32);
            __m128i c = load(w2 + off), ch = load(w2 + off + 32);
            __m128i d = load(w3 + off), dh = load(w3 + off + 32);
            // Distance-1 pairs are undone first, reversing fft4's order, so ifft4 with the same
            // logs undoes fft4.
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

// Built at compile time; only a pointer to it is ever handed out.
constexpr Kernels kSsse3{Backend::ssse3, xor_into, xor_many, mul, fft2, ifft2, fft4, ifft4};

}  // namespace

const Kernels* ssse3_kernels() {
    // Evaluated once, on first call, with thread-safe static initialisation; on processors without
    // SSSE3 the caller gets null and must choose another path.
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported ? &kSsse3 : nullptr;
}

}  // namespace ombrafell_stream_proto::rs
