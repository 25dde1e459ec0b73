// Text helpers shared by the core's parsers: the Unicode white space that every trim uses,
// and walking UTF-8 text by scalar values.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ombrafell_core::text {

// The code points of the Unicode White_Space property.
inline constexpr std::array<char32_t, 25> white_space = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_white_space(char32_t c);

// One scalar value of UTF-8 text: its code point and its length in bytes. A byte that does
// not start a valid sequence reads as U+FFFD of length 1.
struct Scalar {
    char32_t code;
    std::size_t length;
};
Scalar scalar_at(std::string_view text, std::size_t i);

// The text without Unicode white space at its start and end, and at its end only.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace ombrafell_core::text
