// AVX-512 inner loops with GFNI: multiplication by a constant is linear over GF(2), so
// each byte of the product is the XOR of two 8×8 bit-matrix products, one of the low
// byte and one of the high byte. One affine instruction applies the low-to-low matrix
// to the lower half of a block and the high-to-high one to the upper half; a second
// applies the crossing matrices to the block with its halves exchanged. Chosen only
// when the processor has AVX-512 BW and GFNI.
#define OMB_512_TARGET "avx512f,avx512bw,gfni"
#include "stream-proto/rs/kernels_512.hpp"

namespace ombrafell_stream_proto::rs {
namespace {

// The lower four 64-bit lanes hold `lower`, the upper four `upper`.
OMB_512_INLINE __m512i halves(std::uint64_t lower, std::uint64_t upper) {
    return _mm512_mask_blend_epi64(0xF0, _mm512_set1_epi64(static_cast<long long>(lower)),
                                   _mm512_set1_epi64(static_cast<long long>(upper)));
}

struct AffineMul {
    __m512i direct;  // lower half: low to low; upper half: high to high
    __m512i cross;   // lower half: high to low; upper half: low to high

    OMB_512_INLINE AffineMul(const Tables& tab, std::uint16_t log) {
        const field::BitMatrices& m = tab.bits[log];
        direct = halves(m.lo_lo, m.hi_hi);
        cross = halves(m.lo_hi, m.hi_lo);
    }

    OMB_512_INLINE __m512i muladd(__m512i x, __m512i v) const {
        return xor3(x, _mm512_gf2p8affine_epi64_epi8(v, direct, 0),
                    _mm512_gf2p8affine_epi64_epi8(swap_halves(v), cross, 0));
    }
    OMB_512_INLINE __m512i mul(__m512i v) const {
        return _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(v, direct, 0),
                                _mm512_gf2p8affine_epi64_epi8(swap_halves(v), cross, 0));
    }
};

constexpr Kernels kGfni = kernels_512<AffineMul>(Backend::gfni);

}  // namespace

const Kernels* gfni_kernels() {
    static const bool supported = has_avx512bw() && __builtin_cpu_supports("gfni");
    return supported ? &kGfni : nullptr;
}

}  // namespace ombrafell_stream_proto::rs
