#include "stream-proto/rs/field.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace ombrafell_stream_proto::rs::field {
namespace {

// A Cantor basis of GF(2^16) over GF(2) in the polynomial representation: b0 = 1 and
// b(i)^2 + b(i) = b(i-1).
constexpr std::uint16_t kCantorBasis[kBits] = {
    0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E, 0x914C, 0x4012,
    0x6C98, 0x10D8, 0x6A72, 0xB900, 0xFDB8, 0xFB34, 0xFF38, 0x991E,
};

void build_logs(Tables& t) {
    // Discrete logs in the polynomial representation, from the LFSR of the field polynomial.
    std::vector<std::uint16_t> poly_log(kOrder, 0);
    std::uint32_t state = 1;
    for (std::uint32_t i = 0; i < kModulus; ++i) {
        poly_log[state] = static_cast<std::uint16_t>(i);
        state <<= 1;
        if (state >= kOrder) state ^= kPolynomial;
    }
    // Cantor coordinates c stand for the XOR of the basis elements their bits select.
    std::vector<std::uint16_t> to_poly(kOrder, 0);
    for (unsigned b = 0; b < kBits; ++b) {
        const unsigned width = 1u << b;
        for (unsigned j = 0; j < width; ++j)
            to_poly[j + width] = static_cast<std::uint16_t>(to_poly[j] ^ kCantorBasis[b]);
    }
    t.log[0] = kZeroLog;
    for (unsigned c = 1; c < kOrder; ++c) t.log[c] = poly_log[to_poly[c]];
    for (unsigned c = 1; c < kOrder; ++c) t.exp[t.log[c]] = static_cast<std::uint16_t>(c);
    t.exp[kModulus] = t.exp[0];
}

// Twiddle factors of the additive FFT in the novel polynomial basis: the values of the
// normalised subspace vanishing polynomials W_j at the block offsets, as logs.
void build_skew(Tables& t) {
    std::uint16_t temp[kBits - 1];
    for (unsigned i = 1; i < kBits; ++i) temp[i - 1] = static_cast<std::uint16_t>(1u << i);

    std::vector<std::uint16_t> skew(kModulus, 0);
    for (unsigned m = 0; m < kBits - 1; ++m) {
        const unsigned step = 1u << (m + 1);
        skew[(1u << m) - 1] = 0;
        // temp[i] holds W_m(basis point i + 1); W_m is linear, so its value at every
        // block offset is the XOR of the values at the offset's bits.
        for (unsigned i = m; i < kBits - 1; ++i) {
            const unsigned s = 1u << (i + 1);
            for (unsigned j = (1u << m) - 1; j < s; j += step)
                skew[j + s] = static_cast<std::uint16_t>(skew[j] ^ temp[i]);
        }
        // W_{m+1}(x) = W_m(x) (W_m(x) + 1) / (W_m(v) (W_m(v) + 1)) with v = basis point m + 1.
        const std::uint16_t norm = mul_log(t, temp[m], t.log[temp[m] ^ 1]);
        const std::uint16_t inv_log =
            static_cast<std::uint16_t>((kModulus - t.log[norm]) % kModulus);
        for (unsigned i = m + 1; i < kBits - 1; ++i) {
            const std::uint16_t sum = add_mod(t.log[temp[i] ^ 1], inv_log);
            temp[i] = mul_log(t, temp[i], sum);
        }
    }
    for (unsigned i = 0; i < kModulus; ++i) t.skew[i] = t.log[skew[i]];
}

void build_mul(Tables& t) {
    t.mul.reset(new MulTable[kOrder]);
    for (unsigned log = 0; log < kModulus; ++log) {
        std::uint16_t basis[kBits];
        for (unsigned b = 0; b < kBits; ++b) basis[b] = t.exp[add_mod(t.log[1u << b], log)];
        MulTable& table = t.mul[log];
        for (unsigned k = 0; k < 4; ++k) {
            std::uint16_t entry[16];
            entry[0] = 0;
            for (unsigned v = 1; v < 16; ++v)
                entry[v] = static_cast<std::uint16_t>(entry[v & (v - 1)] ^
                                                      basis[4 * k + __builtin_ctz(v)]);
            for (unsigned v = 0; v < 16; ++v) {
                table.lo[k][v] = static_cast<std::uint8_t>(entry[v]);
                table.hi[k][v] = static_cast<std::uint8_t>(entry[v] >> 8);
            }
        }
    }
    t.mul[kZeroLog] = MulTable{};
}

// The bit matrix whose input bit k maps to columns[k]: bit k of row byte 7 - i is bit i
// of columns[k]. A transpose of the 8×8 bits, then the rows in reverse order.
std::uint64_t bit_matrix(const std::uint8_t columns[8]) {
    std::uint64_t x = 0;
    for (unsigned k = 0; k < 8; ++k) x |= std::uint64_t{columns[k]} << (8 * k);
    std::uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return __builtin_bswap64(x);
}

void build_bits(Tables& t) {
    t.bits.reset(new BitMatrices[kOrder]);
    for (unsigned log = 0; log < kModulus; ++log) {
        // Column b: the product of the constant with basis element b, from the nibble tables.
        std::uint8_t lo[kBits], hi[kBits];
        const MulTable& table = t.mul[log];
        for (unsigned b = 0; b < kBits; ++b) {
            lo[b] = table.lo[b / 4][1u << (b % 4)];
            hi[b] = table.hi[b / 4][1u << (b % 4)];
        }
        t.bits[log] = {bit_matrix(lo), bit_matrix(lo + 8), bit_matrix(hi), bit_matrix(hi + 8)};
    }
    t.bits[kZeroLog] = BitMatrices{};
}

}  // namespace

const Tables& tables() {
    static Tables* instance = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        auto* t = new Tables;
        build_logs(*t);
        build_skew(*t);
        build_mul(*t);
        build_bits(*t);
        instance = t;
    });
    return *instance;
}

}  // namespace ombrafell_stream_proto::rs::field
