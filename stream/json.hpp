// The engine's JSON layer over nlohmann-json: strict reading (no duplicate members, no
// byte-order mark, nothing after the value) and writing that never throws.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stream/error.hpp"

namespace ombrafell_stream::json {

using Value = nlohmann::json;           // objects keep their keys in byte order
using Ordered = nlohmann::ordered_json; // objects keep their members in insertion order

// Arrays and objects nest at most this deep in anything the strict reader takes.
inline constexpr int max_depth = 64;

// Parses one JSON text. A member given twice in one object is an error, as is a
// leading byte-order mark, nesting deeper than `max_depth`, or anything but white space
// after the value. The error describes what was wrong and where (line and column when the
// reader knows them); text it quotes from the input is cut to an excerpt.
Result<Value> parse(std::string_view text);
Result<Ordered> parse_ordered(std::string_view text);

// Like `parse`, but a member given twice keeps its last value; the names of the top-level
// object's members that were given more than once are put in `repeated`, so the caller can
// refuse the ones that matter to it.
Result<Value> parse_noting_repeats(std::string_view text, std::set<std::string>& repeated);
// Like that, but the value holds only the top-level members named in `wanted`: the others are
// read and held to the same rules (syntax, nesting, noted when repeated) without being built,
// so a caller that reads a few members pays nothing for the rest.
Result<Value> parse_noting_repeats(std::string_view text, std::set<std::string>& repeated,
                                   std::span<const std::string_view> wanted);

// Compact text; invalid UTF-8 in strings is replaced with U+FFFD.
std::string dump(const Value& value);
std::string dump(const Ordered& value);
// Indented text (spaces per level), no final newline.
std::string dump_indented(const Value& value, int indent);
std::string dump_indented(const Ordered& value, int indent);

// The JSON type name of a value, as error messages say it ("a string", "an integer", ...).
std::string_view type_name(const Value& value);
std::string_view type_name(const Ordered& value);

}  // namespace ombrafell_stream::json
