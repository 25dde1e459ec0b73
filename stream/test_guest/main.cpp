// A guest for checking a host end to end without a screen or a decoder: it asks a host that
// runs the synthetic pipeline for a stream, reassembles the video and checks every frame,
// sends a little input or holds a gamepad state, pings the host, and prints what it got as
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
    auto stream = OMB_TRY(client->stream(address, options.name, settings));
    watch.expect(options.kbps, stream->info().fps);
    events::emit({{"event", "streaming"}, {"stream", stream->info().to_value()}});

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
    while (std::chrono::steady_clock::now() < deadline) {
        const auto now = std::chrono::steady_clock::now();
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
    for (const auto& f : frames) {
        intact += f.intact ? 1 : 0;
        keyframes += f.keyframe ? 1 : 0;
    }
    json::Value report = {{"event", "received"},
                          {"frames", frames.size()},
                          {"intact", intact},
                          {"keyframes", keyframes},
                          {"first_is_keyframe", !frames.empty() && frames.front().keyframe},
                          {"lost", watch.lost()},
                          {"pongs", watch.samples().size()},
                          {"rumbles", rumbles}};
    if (auto best = watch.best_sample()) {
        report["best_rtt_us"] = best->rtt_us;
        report["offset_us"] = best->offset_us;
    }
    auto ended = stream->ended();
    report["ended"] = ended ? json::Value(*ended) : json::Value(nullptr);
    events::emit(report);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Streams from a host that runs the synthetic pipeline and checks what arrives."};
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
    CLI11_PARSE(app, argc, argv);

    auto result = run(options);
    if (!result) {
        events::emit({{"event", "error"}, {"message", result.error().to_string()}});
        return 1;
    }
    return 0;
}
