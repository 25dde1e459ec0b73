/*
 * Reads UTF-8 text one scalar value at a time and trims Unicode white space from either end by
 * walking those scalars.
 */
#include "core/text.hpp"

#include <algorithm>

#include "stream/utf8.hpp"

namespace ombrafell_core::text {

bool is_white_space(char32_t c) { return std::find(white_space.begin(), white_space.end(), c) != white_space.end(); }

Scalar scalar_at(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) return {b0, 1};
    const std::size_t length = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // An invalid or cut-off sequence reads as U+FFFD of length 1, so a walk always advances. i
    // must be below text.size().
    if (i + length > text.size() || !ombrafell_stream::utf8::valid(text.substr(i, length))) return {0xFFFD, 1};
    char32_t code = b0 & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    // E.g. C3 A9: 0xC3 & 0x1F gives 0x03, then 0x03 << 6 | 0x29 gives 0xE9.
    for (std::size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return {code, length};
}

namespace {

// The byte length of the white space at the start of `text`.
std::size_t leading_white(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto s = scalar_at(text, i);
        if (!is_white_space(s.code)) break;
        i += s.length;
    }
    return i;
}

// The byte length of `text` without its trailing white space.
std::size_t without_trailing_white(std::string_view text) {
    std::size_t end = 0, i = 0;
    while (i < text.size()) {
        auto s = scalar_at(text, i);
        i += s.length;
        // end moves only past scalars that are not white space, so it stops after the last one.
        // U+FFFD from bad bytes is not white space and is kept.
        if (!is_white_space(s.code)) end = i;
    }
    return end;
}

}  // namespace

std::string_view trim(std::string_view text) {
    // Leading white space is dropped first, so the trailing scan covers only the rest.
    text.remove_prefix(leading_white(text));
    return text.substr(0, without_trailing_white(text));
}

std::string_view trim_end(std::string_view text) { return text.substr(0, without_trailing_white(text)); }

}  // namespace ombrafell_core::text
