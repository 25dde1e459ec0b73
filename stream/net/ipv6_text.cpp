/*
 * Formats sixteen address bytes as text: first as eight big-endian groups, then either as an
 * IPv4-mapped form or with the first longest zero run compressed.
 */
#include "stream/net/ipv6_text.hpp"

#include <fmt/format.h>

namespace ombrafell_stream::net {

std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);

    bool v4_mapped = groups[5] == 0xffff;
    for (int i = 0; i < 5; ++i) v4_mapped = v4_mapped && groups[i] == 0;
    if (v4_mapped) {
        return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
    }
    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Strict `>` keeps the first of equal runs, and a lone zero group stays "0".
        if (j - i > best_len && j - i >= 2) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        // No colon is added right after "::": 2001,db8,0,0,0,0,0,1 gives "2001:db8::1".
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

}  // namespace ombrafell_stream::net
