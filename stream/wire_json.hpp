// Reading and writing the wire JSON records (control messages, input events, link
// reports). Readers take members in any order, skip unknown ones, refuse a member given
// twice and report the first missing required member in declaration order. Error texts
// use fixed phrases: "missing field `K`", "duplicate field `K`", "unknown variant `W`,
// expected ...", "invalid type: F, expected D" and "invalid value: integer `N`,
// expected u8".
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "stream/codec.hpp"
#include "stream/error.hpp"
#include "stream/json.hpp"

namespace ombrafell_stream::wire_json {

using Object = json::Ordered;

// Parses one wire message: exactly one JSON value, white space around it allowed. A
// member given twice anywhere is "duplicate field `K`".
Result<Object> parse(std::string_view text);

// Compact text in member order; invalid UTF-8 is replaced. Never throws.
std::string write(const Object& value);

// How an unexpected value is described: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Object& value);

Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_type(const Object& value, std::string_view expected);
// `words` is the already formatted list, such as "`xbox` or `play-station`".
Error unknown_variant(std::string_view word, std::string_view words);
// "`a` or `b`" for two words, "one of `a`, `b`, `c`" for more.
std::string word_list(std::initializer_list<std::string_view> words);

template <class Int>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<Int, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
    else static_assert(sizeof(Int) == 0, "unsupported integer type");
}

// An integer member: a JSON integer within the type's range. Fractions and exponents
// are floating point numbers and refused as an invalid type.
template <class Int>
Result<Int> read_int(const Object& value) {
    constexpr auto name = int_name<Int>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
            return Error("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
        }
        return static_cast<Int>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            if (n < 0) return Error("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
            if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
                return Error("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
            }
        } else {
            if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
                n > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
                return Error("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
            }
        }
        return static_cast<Int>(n);
    }
    return invalid_type(value, name);
}

Result<bool> read_bool(const Object& value);
Result<std::string> read_string(const Object& value);
Result<codec::Codec> read_codec(const Object& value);
Result<std::vector<codec::Codec>> read_codecs(const Object& value);

// The JSON string of a variant word, or "invalid type: F, expected variant identifier".
Result<std::string_view> read_variant_word(const Object& value);

// Reads the members of an object whose names are `names`: `read(index, value)` is called
// once per known member in the order they stand; unknown members are skipped. A known
// member given twice is "duplicate field `K`"; afterwards the first required member
// (in `names` order) that was absent is "missing field `K`". `present` tells the caller
// which members were given. Anything but an object is "invalid type: F, expected a map".
template <std::size_t N, class Read>
Status read_members(const Object& object, const std::array<std::string_view, N>& names,
                    std::bitset<N> required, std::bitset<N>& present, Read&& read) {
    if (!object.is_object()) return invalid_type(object, "a map");
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] != key) continue;
            if (present[i]) return duplicate_field(key);
            present[i] = true;
            Status status = read(i, it.value());
            if (!status) return status;
            break;
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (required[i] && !present[i]) return missing_field(names[i]);
    }
    return {};
}

// Finds the tag member ("type" or "kind") of an internally tagged object.
// Errors: "missing field `tag`" or, when the object is not one,
// "invalid type: F, expected <expected>".
Result<std::string_view> read_tag(const Object& value, std::string_view tag, std::string_view expected);

}  // namespace ombrafell_stream::wire_json
