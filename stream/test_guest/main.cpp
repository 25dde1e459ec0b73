// A guest for checking a host end to end: it asks the host for a stream, reassembles the video
// and checks every frame against what the synthetic pipeline sends, or decodes it with the
// video decoder and compares the last picture with the host's screen; it sends a little input
// or holds a gamepad state, asks for a key frame, pings the host, and prints what it got as
// JSON lines (each rumble as it comes while a gamepad is held).
#include <CLI/CLI.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include "stream/client/client.hpp"
#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/video/decoder.hpp"
#include "stream/vk/device.hpp"
#include "stream/tests/support/pictures.hpp"
#include "stream/tests/support/x_painter.hpp"
#include "stream/client/stream.hpp"
#include "stream/json.hpp"
#include "stream/platform/events.hpp"
#include "stream/tests/support/stream_watch.hpp"

namespace {

using namespace ombrafell_stream;
using net::control::GuestEvent;

struct Options {
    std::string host;
    std::string data_dir;
    std::string name = "Test guest";
    double seconds = 3.0;
    std::uint16_t height = 360;
    std::uint16_t fps = 30;
    std::uint32_t kbps = 2000;
    bool input = false;
    bool until_ended = false;
    // A gamepad state held for the whole stream: buttons, lx, ly, rx, ry, lt, rt.
    std::vector<std::int64_t> pad;
    std::string codec;            // empty: automatic
    bool decode = false;          // decode every frame with the video decoder
    std::string compare_display;  // the host's X display, to compare the last picture with
    double keyframe_after = -1;   // ask for a key frame this many seconds in (< 0: never)
};

// Decodes a real stream's frames as they come and keeps the last picture.
class Decoding {
public:
    static Result<Decoding> open(codec::Codec codec, bool software) {
        auto vulkan = OMB_TRY(vk::device::Vulkan::create(std::nullopt, {}, {}));
        auto decoder = OMB_TRY(video::VideoDecoder::open(codec, *vulkan, software));
        return Decoding(std::move(vulkan), std::move(decoder));
    }

    // Decodes what has come, for at most `budget` (the rest waits for the next call), so that
    // a slow decoder does not hold up the stream's own timing.
    void feed(std::vector<std::vector<std::uint8_t>> frames,
              std::chrono::milliseconds budget = std::chrono::hours(24)) {
        waiting_.insert(waiting_.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
        const auto start = std::chrono::steady_clock::now();
        std::size_t used = 0;
        for (; used < waiting_.size() && std::chrono::steady_clock::now() - start < budget; ++used) {
            const auto& f = waiting_[used];
            auto r = decoder_.decode(f);
            if (!r) {
                ++errors_;
                last_error_ = r.error().to_string();
            } else if (*r) {
                ++decoded_;
            }
        }
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(used));
    }

    // The decoded counts, and the last picture compared with the screen of `display`.
    void report(json::Value& out, const std::string& display) {
        out["decoded"] = decoded_;
        out["decode_errors"] = errors_;
        if (!last_error_.empty()) out["last_decode_error"] = last_error_;
        const auto* frame = decoder_.frame();
        if (frame == nullptr || !*frame) return;
        const std::uint32_t w = decoder_.width(), h = decoder_.height();
        out["width"] = w;
        out["height"] = h;
        if (display.empty()) return;
        auto pool = ffmpeg::FramePool::create(*vulkan_, w, h);
        ombrafell_test::Picture got;
        if (!pool || !pool->download(*frame, w, h, got.luma, got.chroma)) return;
        ombrafell_test::XPainter screen(display);
        if (!screen.ok()) return;
        int sw = 0, sh = 0;
        const auto pixels = screen.grab(sw, sh);
        if (pixels.empty()) return;
        const auto want = ombrafell_test::nv12_of_desktop(pixels, static_cast<std::uint32_t>(sw),
                                                          static_cast<std::uint32_t>(sh), w, h);
        auto all = [](const ombrafell_test::Picture& p) {
            auto bytes = p.luma;
            bytes.insert(bytes.end(), p.chroma.begin(), p.chroma.end());
            return bytes;
        };
        out["psnr_db"] = ombrafell_test::psnr(all(want), all(got));
        out["screen"] = json::Value::array({sw, sh});
    }

private:
    Decoding(std::unique_ptr<vk::device::Vulkan> vulkan, video::VideoDecoder decoder)
        : vulkan_(std::move(vulkan)), decoder_(std::move(decoder)) {}

    std::unique_ptr<vk::device::Vulkan> vulkan_;
    video::VideoDecoder decoder_;
    std::vector<std::vector<std::uint8_t>> waiting_;
    std::uint64_t decoded_ = 0;
    std::uint64_t errors_ = 0;
    std::string last_error_;
};

// How often the held gamepad state is sent again.
constexpr std::chrono::milliseconds pad_every{50};

GuestEvent input_event(input::InputEvent event) { return GuestEvent{GuestEvent::Input{std::move(event)}}; }

// A key press and release, a pointer move and click, and a gamepad button press and release.
void send_input(client::Stream& stream) {
    stream.send(input_event(input::KeyEvent{30, false, true}));
    stream.send(input_event(input::KeyEvent{30, false, false}));
    stream.send(input_event(input::MouseMoveEvent{32768, 32768}));
    stream.send(input_event(input::MouseButtonEvent{input::MouseButton::left, true}));
    stream.send(input_event(input::MouseButtonEvent{input::MouseButton::left, false}));
    input::PadEvent pad;
    pad.state.buttons = input::buttons::a;
    stream.send(input_event(pad));
    pad.state.buttons = 0;
    stream.send(input_event(pad));
}

Status run(const Options& options) {
    ombrafell_test::StreamWatch watch;
    auto client = OMB_TRY(client::Client::create(options.data_dir, watch.handler()));
    auto address = OMB_TRY(client::resolve(options.host));

    net::control::StreamSettings settings;
    settings.decodable = {codec::Codec::h264, codec::Codec::hevc};
    settings.height = options.height;
    settings.fps = options.fps;
    settings.bitrate_kbps = options.kbps;
    if (!options.codec.empty()) settings.codec = OMB_TRY(codec::parse(options.codec));
    if (options.decode) watch.keep_frames();
    auto stream = OMB_TRY(client->stream(address, options.name, settings));
    OMB_TRY(client->hear_only_host());
    watch.expect(options.kbps, stream->info().fps);
    std::optional<Decoding> decoding;
    if (options.decode) decoding.emplace(OMB_TRY(Decoding::open(stream->info().codec, stream->info().software_decode)));
    const auto local = client->socket()->local_addr();
    events::emit({{"event", "streaming"},
                  {"port", local ? local->port() : 0},
                  {"stream", stream->info().to_value()}});

    if (options.input) send_input(*stream);
    std::optional<input::PadEvent> held;
    if (options.pad.size() == 7) {
        const auto& p = options.pad;
        held.emplace();
        held->state = {static_cast<std::uint32_t>(p[0]), static_cast<std::int16_t>(p[1]), static_cast<std::int16_t>(p[2]),
                       static_cast<std::int16_t>(p[3]), static_cast<std::int16_t>(p[4]), static_cast<std::uint8_t>(p[5]),
                       static_cast<std::uint8_t>(p[6])};
    }
    std::uint64_t rumbles = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(options.seconds);
    auto next_ping = start;
    bool keyframe_asked = false;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto now = std::chrono::steady_clock::now();
        if (decoding) decoding->feed(watch.take_frames(), std::chrono::milliseconds(50));
        if (!keyframe_asked && options.keyframe_after >= 0 &&
            now >= start + std::chrono::duration<double>(options.keyframe_after)) {
            stream->send(GuestEvent{GuestEvent::Keyframe{}});
            keyframe_asked = true;
        }
        if (now >= next_ping) {
            stream->ping(watch.now_us());
            next_ping = now + std::chrono::milliseconds(100);
        }
        if (held) stream->send(input_event(*held));
        while (auto event = stream->poll_event()) {
            if (auto* rumble = std::get_if<net::control::HostEvent::Rumble>(&event->value)) {
                ++rumbles;
                if (held) {
                    events::emit({{"event", "rumble"}, {"pad", rumble->pad}, {"low", rumble->low}, {"high", rumble->high}});
                }
            }
        }
        if (stream->ended()) break;
        std::this_thread::sleep_for(held ? pad_every : std::chrono::milliseconds(100));
    }
    if (!options.until_ended) stream->close();
    for (int i = 0; i < 50 && !stream->ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const auto frames = watch.frames();
    std::uint64_t intact = 0;
    std::uint64_t keyframes = 0;
    auto keyframe_numbers = json::Value::array();
    // Frames that never came whole, between the first and the last that did.
    std::uint64_t missing = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) missing += frames[i].number - frames[i - 1].number - 1;
    for (const auto& f : frames) {
        intact += f.intact ? 1 : 0;
        keyframes += f.keyframe ? 1 : 0;
        if (f.keyframe && keyframe_numbers.size() < 100) keyframe_numbers.push_back(f.number);
    }
    json::Value report = {{"event", "received"},
                          {"frames", frames.size()},
                          {"intact", intact},
                          {"keyframes", keyframes},
                          {"first_is_keyframe", !frames.empty() && frames.front().keyframe},
                          {"first_number", frames.empty() ? json::Value(nullptr) : json::Value(frames.front().number)},
                          {"keyframe_numbers", keyframe_numbers},
                          {"lost", watch.lost()},
                          {"missing", missing},
                          {"pongs", watch.samples().size()},
                          {"rumbles", rumbles}};
    if (auto best = watch.best_sample()) {
        report["best_rtt_us"] = best->rtt_us;
        report["offset_us"] = best->offset_us;
    }
    if (decoding) {
        decoding->feed(watch.take_frames());
        decoding->report(report, options.compare_display);
    }
    auto ended = stream->ended();
    report["ended"] = ended ? json::Value(*ended) : json::Value(nullptr);
    events::emit(report);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Streams from a host and checks what arrives."};
    app.add_option("host", options.host, "The host's address")->required();
    app.add_option("--data-dir", options.data_dir, "This guest's data folder (identity, hosts.json)")->required();
    app.add_option("--name", options.name, "The name the host is told");
    app.add_option("--seconds", options.seconds, "How long to stream");
    app.add_option("--height", options.height, "Picture height to ask for");
    app.add_option("--fps", options.fps, "Frames per second to ask for");
    app.add_option("--kbps", options.kbps, "Bitrate to ask for");
    app.add_flag("--input", options.input, "Send a key, a click and a gamepad button");
    app.add_flag("--until-ended", options.until_ended, "Leave the end to the host");
    app.add_option("--pad", options.pad, "Hold gamepad 0 in this state: buttons, lx, ly, rx, ry, lt, rt")
        ->expected(7)
        ->delimiter(',');
    app.add_option("--codec", options.codec, "Codec to ask for (automatic when not given)");
    app.add_flag("--decode", options.decode, "Decode every frame with the video decoder");
    app.add_option("--compare-display", options.compare_display,
                   "The host's X display: compare the last decoded picture with its screen (with --decode)");
    app.add_option("--keyframe-after", options.keyframe_after, "Ask for a key frame this many seconds in");
    CLI11_PARSE(app, argc, argv);

    auto result = run(options);
    if (!result) {
        events::emit({{"event", "error"}, {"message", result.error().to_string()}});
        return 1;
    }
    return 0;
}
