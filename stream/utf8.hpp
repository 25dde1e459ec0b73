// UTF-8 validity checks and repair.
#pragma once

#include <string>
#include <string_view>

namespace ombrafell_stream::utf8 {

bool valid(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD (as each maximal invalid
// subpart is replaced by one replacement character).
std::string repair(std::string_view text);

}  // namespace ombrafell_stream::utf8
