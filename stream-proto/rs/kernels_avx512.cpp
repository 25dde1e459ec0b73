// AVX-512 inner loops: one 64-byte block per register, nibble products by byte shuffles.
// Each 128-bit lane shuffles with its own table, so the lanes of low bytes look up one
// half of the product and the lanes of high bytes the other; one exchange of the halves
// brings the parts together. Chosen only when the processor has AVX-512 BW.
#define OMB_512_TARGET "avx512f,avx512bw"
#include "stream-proto/rs/kernels_512.hpp"

namespace ombrafell_stream_proto::rs {
namespace {

using field::MulTable;

// Lanes 0 and 1 hold the 16 bytes at `low`, lanes 2 and 3 those at `high`.
OMB_512_INLINE __m512i lanes(const std::uint8_t* low, const std::uint8_t* high) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high));
    return _mm512_mask_blend_epi64(0xF0, _mm512_maskz_broadcast_i32x4(0xFFFF, l),
                                   _mm512_maskz_broadcast_i32x4(0xFFFF, h));
}

// With n0, n1 the nibbles of the low byte and n2, n3 those of the high byte, the product's
// low byte is lo0[n0] ^ lo1[n1] ^ lo2[n2] ^ lo3[n3] and its high byte the same from hi.
struct ShuffleMul {
    __m512i x0, x1;  // lanes of low bytes: lo0, lo1; lanes of high bytes: hi2, hi3
    __m512i y0, y1;  // lanes of low bytes: hi0, hi1; lanes of high bytes: lo2, lo3

    OMB_512_INLINE ShuffleMul(const Tables& tab, std::uint16_t log) {
        const MulTable& c = tab.mul[log];
        x0 = lanes(c.lo[0], c.hi[2]);
        x1 = lanes(c.lo[1], c.hi[3]);
        y0 = lanes(c.hi[0], c.lo[2]);
        y1 = lanes(c.hi[1], c.lo[3]);
    }

    // x ^ v * c: the parts that stay in their half, then the exchanged ones.
    OMB_512_INLINE __m512i muladd(__m512i x, __m512i v) const {
        const __m512i mask = _mm512_set1_epi8(0x0f);
        const __m512i nl = _mm512_and_si512(v, mask);
        const __m512i nh = _mm512_and_si512(_mm512_srli_epi16(v, 4), mask);
        const __m512i moved =
            _mm512_xor_si512(_mm512_shuffle_epi8(y0, nl), _mm512_shuffle_epi8(y1, nh));
        const __m512i stay = xor3(x, _mm512_shuffle_epi8(x0, nl), _mm512_shuffle_epi8(x1, nh));
        return _mm512_xor_si512(stay, swap_halves(moved));
    }
    OMB_512_INLINE __m512i mul(__m512i v) const { return muladd(_mm512_setzero_si512(), v); }
};

constexpr Kernels kAvx512 = kernels_512<ShuffleMul>(Backend::avx512);

}  // namespace

const Kernels* avx512_kernels() {
    static const bool supported = has_avx512bw();
    return supported ? &kAvx512 : nullptr;
}

}  // namespace ombrafell_stream_proto::rs
