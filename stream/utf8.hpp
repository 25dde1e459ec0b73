// UTF-8 validity checks, repair and excerpts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrafell_stream::utf8 {

bool valid(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD (as each maximal invalid
// subpart is replaced by one replacement character).
std::string repair(std::string_view text);

// The text without its control characters (U+0000 to U+001F and U+007F to U+009F), which
// would otherwise travel into files and onto screens that show the text; everything else is
// kept byte for byte.
std::string without_controls(std::string_view text);

// At most `limit` bytes of outside text for a message, cut at a character boundary, with
// "..." after it when it was cut: what a peer or a user typed never fills a message.
inline constexpr std::size_t excerpt_bytes = 64;
std::string excerpt(std::string_view text, std::size_t limit = excerpt_bytes);

// The Unicode scalar value that starts at byte `at`, moving `at` past it; an invalid sequence
// reads as U+FFFD and is passed over the way `repair` replaces it. `at` must be inside the text.
char32_t next(std::string_view text, std::size_t& at);

// The text's Unicode scalar values in order, each invalid sequence read as U+FFFD the way
// `repair` replaces it.
std::u32string code_points(std::string_view text);

}  // namespace ombrafell_stream::utf8
