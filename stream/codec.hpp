// The video codecs a stream can use, with their names in JSON, TOML and on the
// command line, and their display names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream/error.hpp"
#include "stream/json.hpp"

namespace ombrafell_stream::codec {

enum class Codec : std::uint8_t { h264 = 0, hevc = 1, av1 = 2, pyrowave = 3 };

inline constexpr std::array<Codec, 4> all_codecs = {Codec::h264, Codec::hevc, Codec::av1, Codec::pyrowave};

// "h264", "hevc", "av1", "pyrowave".
std::string_view name(Codec codec);
// "H264", "Hevc", "Av1", "PyroWave".
std::string_view display_name(Codec codec);
// The help text of the command-line value.
std::string_view help(Codec codec);

// Exactly one of the four names, case-sensitively.
std::optional<Codec> from_name(std::string_view text);
// Exactly one of the four names; anything else is refused with an error that lists them.
Result<Codec> parse(std::string_view text);
// A JSON value: one of the names, or a variant index 0 to 3.
Result<Codec> from_json(const json::Value& value);
Result<Codec> from_json(const json::Ordered& value);

// "unknown variant `x`, expected one of `h264`, `hevc`, `av1`, `pyrowave`".
std::string unknown_variant_message(std::string_view text);

}  // namespace ombrafell_stream::codec
