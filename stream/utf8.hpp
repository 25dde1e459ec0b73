// UTF-8 validity checks and repair.
#pragma once

#include <string>
#include <string_view>

namespace ombrafell_stream::utf8 {

bool valid(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD (as each maximal invalid
// subpart is replaced by one replacement character).
std::string repair(std::string_view text);

// The Unicode scalar value that starts at byte `at`, moving `at` past it; an invalid sequence
// reads as U+FFFD and is passed over the way `repair` replaces it. `at` must be inside the text.
char32_t next(std::string_view text, std::size_t& at);

// The text's Unicode scalar values in order, each invalid sequence read as U+FFFD the way
// `repair` replaces it.
std::u32string code_points(std::string_view text);

}  // namespace ombrafell_stream::utf8
