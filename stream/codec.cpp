/*
 * Maps the Codec enumeration to its wire name, display name and help text, and parses it back from
 * a string or a JSON value. from_name tries each entry of all_codecs in order against name(),
 * parse turns a miss into the error that lists the four names, and the JSON readers accept either
 * such a string or an integer index into all_codecs.
 */
#include "stream/codec.hpp"

namespace ombrafell_stream::codec {

std::string_view name(Codec codec) {
    switch (codec) {
        case Codec::h264: return "h264";
        case Codec::hevc: return "hevc";
        case Codec::av1: return "av1";
        case Codec::pyrowave: return "pyrowave";
    }
    // Reached only for a value outside the four enumerators, which falls back to the h264 name.
    return "h264";
}

std::string_view display_name(Codec codec) {
    switch (codec) {
        case Codec::h264: return "H264";
        case Codec::hevc: return "Hevc";
        case Codec::av1: return "Av1";
        case Codec::pyrowave: return "PyroWave";
    }
    // As in name(), a value outside the enumerators falls back to the h264 display name.
    return "H264";
}

std::string_view help(Codec codec) {
    switch (codec) {
        case Codec::h264: return "H.264 / AVC";
        case Codec::hevc: return "H.265 / HEVC";
        case Codec::av1: return "AV1";
        case Codec::pyrowave:
            return "PyroWave: every frame stands alone, about 0.1 ms to encode and decode, but 200+ Mbit/s; "
                   "for wired home networks (see the engine's PyroWave module, stream/pyrowave)";
    }
    // A value outside the enumerators has no help text.
    return "";
}

std::optional<Codec> from_name(std::string_view text) {
    for (Codec c : all_codecs) {
        // The comparison is exact and case-sensitive, so "H264" or " h264" is refused.
        if (name(c) == text) return c;
    }
    return std::nullopt;
}

std::string unknown_variant_message(std::string_view text) {
    return "unknown variant `" + std::string(text) + "`, expected one of `h264`, `hevc`, `av1`, `pyrowave`";
}

Result<Codec> parse(std::string_view text) {
    if (auto c = from_name(text)) return *c;
    return Error(unknown_variant_message(text));
}

namespace {
// One template serves both JSON value types, so they accept and refuse the same input.
template <class J>
Result<Codec> codec_from(const J& value) {
    if (value.is_string()) return parse(value.template get_ref<const std::string&>());
    // Signed and unsigned integers are both read as int64 and checked against the four indices: 3
    // gives pyrowave, while 4 or -1 is refused with the number in the message.
    if (value.is_number_unsigned() || value.is_number_integer()) {
        auto index = value.template get<std::int64_t>();
        if (index >= 0 && index < static_cast<std::int64_t>(all_codecs.size())) {
            return all_codecs[static_cast<std::size_t>(index)];
        }
        return Error("invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < 4");
    }
    // Any other JSON type is refused with a message that names that type.
    return Error("invalid type: " + std::string(json::type_name(value)) +
                 ", expected one of `h264`, `hevc`, `av1`, `pyrowave`");
}
}  // namespace

Result<Codec> from_json(const json::Value& value) { return codec_from(value); }
Result<Codec> from_json(const json::Ordered& value) { return codec_from(value); }

}  // namespace ombrafell_stream::codec
