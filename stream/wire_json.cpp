/*
 * Uses nlohmann JSON as the wire format: parse keeps key order and write dumps. The readers check
 * a value's type and turn a mismatch into an Error with a fixed wording: "invalid type: X,
 * expected Y", "missing field", "duplicate field" or "unknown variant". describe names a value for
 * those texts, shortening long strings, and word_list builds the phrase of accepted words.
 * read_tag finds a tag key in an object and returns its word.
 */
#include "stream/wire_json.hpp"

#include "stream/utf8.hpp"

namespace ombrafell_stream::wire_json {
namespace {

// Bytes of a string shown in an error before it is cut.
constexpr std::size_t max_shown_string = 64;

}  // namespace

Result<Object> parse(std::string_view text) { return json::parse_ordered(text); }

std::string write(const Object& value) { return json::dump(value); }

// For example, 3 gives "integer `3`", and the string hi gives string "hi", quoted and escaped by
// dump.
std::string describe(const Object& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        // Non-negative numbers are stored unsigned, so reading each kind as its own type keeps
        // values above the signed maximum exact.
        case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + json::dump(value) + "`";
        case nlohmann::json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // A 200-byte string shows its first 64 bytes followed by "...".
            if (text.size() <= max_shown_string) return "string " + json::dump(value);
            // Keep error texts short: a peer may send a huge string.
            return "string " + json::dump(Object(text.substr(0, max_shown_string))) + "...";
        }
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        // Covers any remaining value type.
        default: return "binary data";
    }
}

Error missing_field(std::string_view key) { return Error("missing field `" + std::string(key) + "`"); }
Error duplicate_field(std::string_view key) { return Error("duplicate field `" + std::string(key) + "`"); }

Error invalid_type(const Object& value, std::string_view expected) {
    return Error("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

// The word is cut by utf8::excerpt to the same 64 bytes as in describe.
Error unknown_variant(std::string_view word, std::string_view words) {
    return Error("unknown variant `" + utf8::excerpt(word, max_shown_string) + "`, expected " + std::string(words));
}

// {a, b} gives "`a` or `b`", {a, b, c} gives "one of `a`, `b`, `c`", one word gives "`a`", and
// none gives an empty string.
std::string word_list(std::initializer_list<std::string_view> words) {
    std::string text;
    if (words.size() > 2) text.append("one of ");
    std::size_t index = 0;
    for (auto word : words) {
        if (index > 0) text.append(words.size() == 2 ? " or " : ", ");
        text.append("`").append(word).append("`");
        ++index;
    }
    return text;
}

Result<bool> read_bool(const Object& value) {
    if (value.is_boolean()) return value.get<bool>();
    return invalid_type(value, "a boolean");
}

Result<std::string> read_string(const Object& value) {
    if (value.is_string()) return value.get<std::string>();
    return invalid_type(value, "a string");
}

Result<codec::Codec> read_codec(const Object& value) {
    // Built once on the first call. A number here reads "invalid type: integer `5`, expected one
    // of `h264`, `hevc`, `av1`, `pyrowave`".
    static const std::string words = word_list({"h264", "hevc", "av1", "pyrowave"});
    if (!value.is_string()) return invalid_type(value, words);
    const auto& text = value.get_ref<const std::string&>();
    if (auto c = codec::from_name(text)) return *c;
    return unknown_variant(text, words);
}

Result<std::vector<codec::Codec>> read_codecs(const Object& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<codec::Codec> codecs;
    // The reservation is capped at 16, so a long array from a peer does not reserve much up front;
    // the vector still grows as needed.
    codecs.reserve(std::min<std::size_t>(value.size(), 16));
    for (const auto& item : value) codecs.push_back(OMB_TRY(read_codec(item)));
    return codecs;
}

Result<std::string_view> read_variant_word(const Object& value) {
    if (!value.is_string()) return invalid_type(value, "variant identifier");
    // The view points into the JSON value and is valid only while that value lives.
    return std::string_view(value.get_ref<const std::string&>());
}

// Checks in this order: not an object gives invalid type, the tag twice gives a duplicate field,
// no tag gives a missing field, and a tag that is not a string gives invalid type. Every key is
// scanned, so a repeat after the first match is still caught.
Result<std::string_view> read_tag(const Object& value, std::string_view tag, std::string_view expected) {
    if (!value.is_object()) return invalid_type(value, expected);
    const Object* found = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() != tag) continue;
        if (found) return duplicate_field(tag);
        found = &it.value();
    }
    if (!found) return missing_field(tag);
    return read_variant_word(*found);
}

}  // namespace ombrafell_stream::wire_json
