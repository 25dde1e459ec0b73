// The loops of the 512-bit paths, shared by kernels_avx512.cpp and kernels_gfni.cpp. One
// 64-byte block is one register: the 32 low bytes in its lower half, the 32 high bytes in
// its upper half. The including file defines OMB_512_TARGET (the target attribute of its
// instruction set) before the include, and a multiplier type M with
//   M(const Tables&, std::uint16_t log)   the constant, ready in registers;
//   __m512i mul(__m512i v) const           v * c;
//   __m512i muladd(__m512i x, __m512i v)   x ^ v * c.
// Only the including file may include this header, once.
#pragma once

#include <immintrin.h>

#include "stream-proto/rs/kernels.hpp"

#define OMB_512 __attribute__((target(OMB_512_TARGET)))
#define OMB_512_INLINE __attribute__((target(OMB_512_TARGET), always_inline)) inline

namespace ombrafell_stream_proto::rs {
namespace {

OMB_512_INLINE __m512i load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
OMB_512_INLINE void store(std::uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }
OMB_512_INLINE __m512i xor3(__m512i a, __m512i b, __m512i c) {
    return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}
// The block with its low and high halves exchanged. (The zero-masking form with a full
// mask is the same instruction; the plain form's intrinsic trips GCC 12's uninitialised
// value warning.)
OMB_512_INLINE __m512i swap_halves(__m512i v) {
    return _mm512_maskz_shuffle_i64x2(0xFF, v, v, 0x4E);
}

OMB_512 void xor_into(std::uint8_t* x, const std::uint8_t* y, std::size_t bytes) {
    for (std::size_t off = 0; off < bytes; off += 64)
        store(x + off, _mm512_xor_si512(load(x + off), load(y + off)));
}

OMB_512 void xor_many(std::uint8_t* x, const std::uint8_t* const* ys, std::size_t count,
                      std::size_t bytes) {
    for (std::size_t off = 0; off < bytes; off += 64) {
        __m512i v = load(x + off);
        std::size_t k = 0;
        for (; k + 2 <= count; k += 2) v = xor3(v, load(ys[k] + off), load(ys[k + 1] + off));
        if (k < count) v = _mm512_xor_si512(v, load(ys[k] + off));
        store(x + off, v);
    }
}

template <class M>
OMB_512 void mul(std::uint8_t* out, const std::uint8_t* in, const Tables& tab, std::uint16_t log,
                 std::size_t bytes) {
    const M c(tab, log);
    for (std::size_t off = 0; off < bytes; off += 64) store(out + off, c.mul(load(in + off)));
}

// x ^= y * c; y ^= x
template <class M>
OMB_512_INLINE void fft_vec(const M& c, __m512i& x, __m512i& y) {
    x = c.muladd(x, y);
    y = _mm512_xor_si512(y, x);
}

// y ^= x; x ^= y * c
template <class M>
OMB_512_INLINE void ifft_vec(const M& c, __m512i& x, __m512i& y) {
    y = _mm512_xor_si512(y, x);
    x = c.muladd(x, y);
}

// One butterfly on x and y: forward or inverse.
template <class M, bool inverse>
OMB_512 void step2(std::uint8_t* x, std::uint8_t* y, const Tables& tab, std::uint16_t log,
                   std::size_t bytes) {
    const M c(tab, log);
    for (std::size_t off = 0; off < bytes; off += 64) {
        __m512i a = load(x + off), b = load(y + off);
        if constexpr (inverse)
            ifft_vec(c, a, b);
        else
            fft_vec(c, a, b);
        store(x + off, a);
        store(y + off, b);
    }
}

// Two layers on w0..w3: forward (distance 2, then 1) or inverse (distance 1, then 2).
template <class M, bool inverse>
OMB_512 void step4(std::uint8_t* w0, std::uint8_t* w1, std::uint8_t* w2, std::uint8_t* w3,
                   const Tables& tab, std::uint16_t l01, std::uint16_t l23, std::uint16_t l02,
                   std::size_t bytes) {
    const M c01(tab, l01), c23(tab, l23), c02(tab, l02);
    for (std::size_t off = 0; off < bytes; off += 64) {
        __m512i a = load(w0 + off), b = load(w1 + off), c = load(w2 + off), d = load(w3 + off);
        if constexpr (inverse) {
            ifft_vec(c01, a, b);
            ifft_vec(c23, c, d);
            ifft_vec(c02, a, c);
            ifft_vec(c02, b, d);
        } else {
            fft_vec(c02, a, c);
            fft_vec(c02, b, d);
            fft_vec(c01, a, b);
            fft_vec(c23, c, d);
        }
        store(w0 + off, a);
        store(w1 + off, b);
        store(w2 + off, c);
        store(w3 + off, d);
    }
}

template <class M>
constexpr Kernels kernels_512(Backend backend) {
    return Kernels{backend,           xor_into,         xor_many,         mul<M>,
                   step2<M, false>,   step2<M, true>,   step4<M, false>,  step4<M, true>};
}

// Whether the processor has AVX-512 F and BW and the system saves the 512-bit registers
// (the compiler's check includes the latter).
inline bool has_avx512bw() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

}  // namespace
}  // namespace ombrafell_stream_proto::rs
