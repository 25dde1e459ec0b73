/*
 * Walks UTF-8 through one validator, sequence, which returns either the length of a well-formed
 * character or 0 with the length of the invalid part to skip. valid stops at the first failure.
 * repair writes one U+FFFD for each invalid part, and next and code_points decode scalar values
 * with the same skipping. without_controls drops C0, DEL and C1 controls and copies everything
 * else unchanged, invalid bytes included. excerpt cuts on a byte count and only looks at
 * continuation bytes.
 */
#include "stream/utf8.hpp"

#include <cstdint>

namespace ombrafell_stream::utf8 {
namespace {

// The length of the valid sequence at `i`, or 0 when it is invalid; `bad` then holds the
// length of the maximal invalid subpart to replace.
std::size_t sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    auto at = [&](std::size_t k) -> std::uint8_t { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = at(i);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        std::uint8_t b = at(i + k);
        std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            bad = k;
            return 0;
        }
    }
    return len;
}

}  // namespace

bool valid(std::string_view text) {
    std::size_t i = 0, bad = 0;
    while (i < text.size()) {
        auto n = sequence(text, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string repair(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0, bad = 0;
    while (i < text.size()) {
        auto n = sequence(text, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0, bad = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<std::uint8_t>(text[i]);
        auto n = sequence(text, i, bad);
        if (n == 0) n = bad;
        const bool control = b0 < 0x20 || b0 == 0x7F ||
                             (n == 2 && b0 == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) <= 0x9F);
        if (!control) out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string excerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

char32_t next(std::string_view text, std::size_t& at) {
    std::size_t bad = 0;
    const auto n = sequence(text, at, bad);
    if (n == 0) {
        at += bad;
        return U'\uFFFD';
    }
    const auto b0 = static_cast<std::uint8_t>(text[at]);
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<std::uint8_t>(text[at + k]) & 0x3F);
    at += n;
    return c;
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) out.push_back(next(text, at));
    return out;
}

}  // namespace ombrafell_stream::utf8
