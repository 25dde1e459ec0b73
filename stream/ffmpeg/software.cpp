/*
 * Maps each codec to FFmpeg's software encoder and decoder names and lists the codecs whose coder
 * this FFmpeg build can find by those names.
 */
#include "stream/ffmpeg/software.hpp"

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace ombrafell_stream::ffmpeg::software {

std::optional<std::string_view> encoder_name(codec::Codec codec) {
    switch (codec) {
        case codec::Codec::h264: return "libx264";
        case codec::Codec::hevc: return "libx265";
        case codec::Codec::av1: return "libaom-av1";
        default: return std::nullopt;
    }
}

std::optional<std::string_view> decoder_name(codec::Codec codec) {
    switch (codec) {
        case codec::Codec::h264: return "h264";
        case codec::Codec::hevc: return "hevc";
        case codec::Codec::av1: return "libdav1d";
        default: return std::nullopt;
    }
}

namespace {

// Walks codec::all_codecs in order, keeping a codec when its name function gives a name and the
// FFmpeg lookup returns non-null; the name is copied into a std::string because a string_view need
// not end in a null byte.
template <class Name, class Find>
std::vector<codec::Codec> present(Name name, Find find) {
    std::vector<codec::Codec> codecs;
    for (auto c : codec::all_codecs) {
        auto n = name(c);
        if (n && find(std::string(*n).c_str()) != nullptr) codecs.push_back(c);
    }
    return codecs;
}

}  // namespace

std::vector<codec::Codec> encodable() {
    // Hosts never offer AV1: its software encoder serves only the encoder self-test.
    auto codecs = present(encoder_name, avcodec_find_encoder_by_name);
    // AV1 is removed after the lookup, so it stays out even when libaom-av1 is present.
    std::erase(codecs, codec::Codec::av1);
    return codecs;
}

std::vector<codec::Codec> decodable() { return present(decoder_name, avcodec_find_decoder_by_name); }

}  // namespace ombrafell_stream::ffmpeg::software
