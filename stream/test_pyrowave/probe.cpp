// A program that lives beside the PyroWave stand-in library and uses PyroWave the way the
// engine does: the library loaded from the program's own folder, the availability check, and
// a picture through the encoder and decoder fronts into a Vulkan frame and back. It prints one
// "name: value" line per finding for the test that runs it.
#include <cstdio>
#include <string>

#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/log.hpp"
#include "stream/pyrowave/available.hpp"
#include "stream/pyrowave/frame.hpp"
#include "stream/tests/support/pictures.hpp"
#include "stream/video/decoder.hpp"
#include "stream/video/encoder.hpp"
#include "stream/vk/device.hpp"

namespace {

using namespace ombrafell_stream;

void say(const std::string& name, const std::string& value) { std::printf("%s: %s\n", name.c_str(), value.c_str()); }

template <class T>
bool failed(const std::string& name, const Result<T>& result) {
    if (result) return false;
    say(name, "error: " + result.error().to_string());
    return true;
}

int run() {
    say("available", pyrowave::available() ? "yes" : "no");
    auto vulkan = vk::device::Vulkan::create(0, {}, {});
    if (failed("vulkan", vulkan)) return 1;
    constexpr std::uint32_t width = 256, height = 128;
    auto pool = ffmpeg::FramePool::create(**vulkan, width, height);
    if (failed("pool", pool)) return 1;

    auto encoder = video::VideoEncoder::open(codec::Codec::pyrowave, *pool, width, height, 0, 8000);
    if (failed("encoder", encoder)) return 1;
    say("encoder", encoder->name());
    auto frame = pool->get();
    if (failed("frame", frame)) return 1;
    auto refused = encoder->encode_frame(*frame, 0, false, [](std::span<const std::uint8_t>, bool) {});
    say("encode_frame", refused ? "ok" : refused.error().to_string());

    const auto source = ombrafell_test::moving_picture(width, height, 4);
    std::vector<std::uint8_t> container;
    bool key = false;
    auto sink = [&](std::span<const std::uint8_t> bytes, bool k) {
        container.assign(bytes.begin(), bytes.end());
        key = k;
    };
    // 8000 kbit/s at "0" frames per second is one million bytes per picture: all of it fits.
    auto encoded = encoder->encode_picture(source.luma, source.chroma, sink);
    if (failed("encode_picture", encoded)) return 1;
    auto read = pyrowave::read_frame(container);
    if (failed("container", read)) return 1;
    say("container", std::to_string(read->width) + "x" + std::to_string(read->height) + ", " +
                         std::to_string(read->packets.size()) + " packets, key " + (key ? "yes" : "no"));

    auto decoder = video::VideoDecoder::open(codec::Codec::pyrowave, **vulkan, true);
    if (failed("decoder", decoder)) return 1;
    say("before", decoder->frame() == nullptr ? "no picture" : "a picture");
    auto decoded = decoder->decode(container);
    if (failed("decode", decoded)) return 1;
    ombrafell_test::Picture back;
    auto copied = pool->download(*decoder->frame(), decoder->width(), decoder->height(), back.luma, back.chroma);
    if (failed("download", copied)) return 1;
    say("decoded", std::string(*decoded ? "true" : "false") + ", " + std::to_string(decoder->width()) + "x" +
                       std::to_string(decoder->height()) + ", " +
                       (back.luma == source.luma && back.chroma == source.chroma ? "same pixels" : "other pixels"));

    // Only the first packet of a frame: the library has no picture, the last one stays.
    const ffmpeg::Frame* shown = decoder->frame();
    std::vector<std::uint8_t> first(container.begin(), container.begin() + 8 + 4 + read->packets[0].size());
    first[4] = 1, first[5] = first[6] = first[7] = 0;
    auto partial = decoder->decode(first);
    if (failed("partial", partial)) return 1;
    say("partial", std::string(*partial ? "true" : "false") + ", " +
                       (decoder->frame() == shown && decoder->width() == width ? "last picture kept" : "picture changed"));
    say("in place", encoder->set_bitrate(4000) ? "yes" : "no");
    return 0;
}

}  // namespace

int main() {
    logging::init_from_env();
    return run();
}
