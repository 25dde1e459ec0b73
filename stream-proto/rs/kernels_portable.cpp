/*
 * Plain C++ forms of the shard kernels, the path portable_kernels returns with no processor check.
 * Products come from mul_elem, which splits an element into its four nibbles and XORs four lookups
 * in the constant's MulTable. muladd_block and xor_block compose each butterfly on one 64-byte
 * block, and fft4 and ifft4 apply both layers to a block of all four shards before moving to the
 * next.
 */
#include <cstring>

#include "stream-proto/rs/kernels.hpp"

namespace ombrafell_stream_proto::rs {
namespace {

using field::MulTable;

// lo and hi are copied in by value before plo and phi are written, so the outputs may alias the
// inputs.
inline void mul_elem(const MulTable& c, std::uint8_t lo, std::uint8_t hi, std::uint8_t& plo,
                     std::uint8_t& phi) {
    const unsigned n0 = lo & 15u, n1 = lo >> 4, n2 = hi & 15u, n3 = hi >> 4;
    plo = static_cast<std::uint8_t>(c.lo[0][n0] ^ c.lo[1][n1] ^ c.lo[2][n2] ^ c.lo[3][n3]);
    phi = static_cast<std::uint8_t>(c.hi[0][n0] ^ c.hi[1][n1] ^ c.hi[2][n2] ^ c.hi[3][n3]);
}

// x ^= y * c on one 64-byte block.
inline void muladd_block(std::uint8_t* x, const std::uint8_t* y, const MulTable& c) {
    for (unsigned j = 0; j < 32; ++j) {
        std::uint8_t plo, phi;
        mul_elem(c, y[j], y[32 + j], plo, phi);
        x[j] ^= plo;
        x[32 + j] ^= phi;
    }
}

inline void xor_block(std::uint8_t* x, const std::uint8_t* y) {
    for (unsigned j = 0; j < 64; ++j) x[j] ^= y[j];
}

// Works byte by byte, so any length is accepted here; xor_many repeats it per source, passing over
// x once for each.
void xor_into(std::uint8_t* x, const std::uint8_t* y, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) x[i] ^= y[i];
}

void xor_many(std::uint8_t* x, const std::uint8_t* const* ys, std::size_t count,
              std::size_t bytes) {
    for (std::size_t k = 0; k < count; ++k) xor_into(x, ys[k], bytes);
}

void mul(std::uint8_t* out, const std::uint8_t* in, const Tables& tab, std::uint16_t log,
    std::size_t bytes) {
    const MulTable& c = tab.mul[log];
    for (std::size_t off = 0; off < bytes; off += 64) {
        // Because mul_elem copies both input bytes first, out may be the same buffer as in.
        for (unsigned j = 0; j < 32; ++j)
            mul_elem(c, in[off + j], in[off + 32 + j], out[off + j], out[off + 32 + j]);
    }
}

// y takes x after the product is added; ifft_block runs the same two steps reversed, so it undoes
// fft_block for the same table.
inline void fft_block(std::uint8_t* x, std::uint8_t* y, const MulTable& c) {
    muladd_block(x, y, c);
    xor_block(y, x);
}

inline void ifft_block(std::uint8_t* x, std::uint8_t* y, const MulTable& c) {
    xor_block(y, x);
    muladd_block(x, y, c);
}

void fft2(std::uint8_t* x, std::uint8_t* y, const Tables& tab, std::uint16_t log,
    std::size_t bytes) {
    const MulTable& c = tab.mul[log];
    for (std::size_t off = 0; off < bytes; off += 64) fft_block(x + off, y + off, c);
}

void ifft2(std::uint8_t* x, std::uint8_t* y, const Tables& tab, std::uint16_t log,
    std::size_t bytes) {
    const MulTable& c = tab.mul[log];
    for (std::size_t off = 0; off < bytes; off += 64) ifft_block(x + off, y + off, c);
}

void fft4(std::uint8_t* w0, std::uint8_t* w1, std::uint8_t* w2, std::uint8_t* w3,
          const Tables& tab, std::uint16_t l01, std::uint16_t l23, std::uint16_t l02,
    std::size_t bytes) {
    const MulTable &c01 = tab.mul[l01], &c23 = tab.mul[l23], &c02 = tab.mul[l02];
    for (std::size_t off = 0; off < bytes; off += 64) {
        // Distance-2 butterflies first, since the distance-1 ones below read their results.
        fft_block(w0 + off, w2 + off, c02);
        fft_block(w1 + off, w3 + off, c02);
        fft_block(w0 + off, w1 + off, c01);
        fft_block(w2 + off, w3 + off, c23);
    }
}

void ifft4(std::uint8_t* w0, std::uint8_t* w1, std::uint8_t* w2, std::uint8_t* w3,
           const Tables& tab, std::uint16_t l01, std::uint16_t l23, std::uint16_t l02,
    std::size_t bytes) {
    const MulTable &c01 = tab.mul[l01], &c23 = tab.mul[l23], &c02 = tab.mul[l02];
    for (std::size_t off = 0; off < bytes; off += 64) {
        // Inverse butterflies in the reverse of fft4's order, so the same three logs undo fft4.
        ifft_block(w0 + off, w1 + off, c01);
        ifft_block(w2 + off, w3 + off, c23);
        ifft_block(w0 + off, w2 + off, c02);
        ifft_block(w1 + off, w3 + off, c02);
    }
}

constexpr Kernels kPortable{Backend::portable, xor_into, xor_many, mul, fft2, ifft2, fft4, ifft4};

}  // namespace

const Kernels& portable_kernels() {
    return kPortable;
}

}  // namespace ombrafell_stream_proto::rs
