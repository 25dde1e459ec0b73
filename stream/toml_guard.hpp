// Keeps the TOML library (toml++ 3.3) away from inputs it mishandles, so that a tuning file
// holding any bytes at all is either read or refused with an error:
//  - a table header whose name starts with a character no key starts with ("[|]", "[\n")
//    fails an assertion inside the library (undefined behaviour where assertions are off);
//  - some non-ASCII characters where the library looks for white space (U+00A1 at the start
//    of a line, for example) reach an unreachable branch of its white-space table.
#pragma once

#include <string>
#include <string_view>

#include "stream/error.hpp"

namespace ombrafell_stream::toml_guard {

// The text to hand to the library: the input with every character of the second kind
// replaced by U+FFFD (no setting can hold one: keys and the words of every setting are
// ASCII, and comments are dropped), or an error naming the line and column of a table
// header of the first kind.
Result<std::string> prepare(std::string_view text);

}  // namespace ombrafell_stream::toml_guard
