/*
 * Runs the chosen subcommand: platform() dispatches on the Command variant to serve, play, the
 * adapters listing or the controllers listing, and any other mode fails as unavailable. serve
 * builds the host's codecs, media starter and input, starts the server, emits the ready event and
 * then answers standard-input commands through ServerOperations until the loop ends.
 * OMBRAFELL_MEDIA=synthetic switches both the codec list and the media starter to the synthetic
 * pipeline.
 */
#include "stream/platform/platform.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stream/codec.hpp"
#include "stream/guest/play.hpp"
#include "stream/host/screen.hpp"
#include "stream/host/start.hpp"
#include "stream/log.hpp"
#include "stream/pads/pads.hpp"
#include "stream/main/run.hpp"
#include "stream/platform/adapters.hpp"
#include "stream/platform/events.hpp"
#include "stream/platform/service.hpp"
#include "stream/server/server.hpp"
#include "stream/server/synthetic_media.hpp"
#include "stream/windows/awake.hpp"
#include "stream/windows/host_input.hpp"
#include "stream/windows/stand_in/audio.hpp"

namespace ombrafell_stream {
namespace {

// With OMBRAFELL_MEDIA=synthetic the host streams made-up frames through the synthetic
// pipeline instead of its screen, and offers the software encoders' codecs without opening
// the screen: for tests and set-ups that have no display.
bool synthetic_media() {
    const char* media = std::getenv("OMBRAFELL_MEDIA");
    // Only the exact value "synthetic" counts; an unset variable or any other value means the real
    // screen.
    return media != nullptr && std::string_view(media) == "synthetic";
}

Result<std::vector<codec::Codec>> encodable_codecs(std::uint32_t screen) {
    // The synthetic path lists hevc before h264 and never asks the screen what it can encode.
    if (synthetic_media()) return std::vector<codec::Codec>{codec::Codec::hevc, codec::Codec::h264};
    return host::encodable(screen);
}

server::MediaStarter media_starter(std::uint32_t screen) {
    if (!synthetic_media()) return host::starter(screen);
    logging::warn("ombrafell_stream::platform", "streaming synthetic frames instead of the screen",
                  {logging::field("OMBRAFELL_MEDIA", "synthetic")});
    auto record = std::make_shared<server::synthetic::SyntheticMedia>();
    record->audio = windows::stand_in::system_audio();
    return server::synthetic::synthetic_starter(std::move(record));
}

// The stdin commands, answered by the running server.
class ServerOperations final : public service::Operations {
public:
    // Each operation forwards to the server and, where the answer goes back as JSON, converts it
    // here; the server must outlive this object, as it does in serve.
    explicit ServerOperations(server::Server& server) : server_(server) {}

    json::Value offer_pin(const std::string& pin) override { return server_.offer_pin(pin).to_json(); }
    bool answer_guest(bool allow) override { return server_.answer_guest(allow); }
    void clear_pin() override { server_.clear_pin(); }
    json::Value guests() override {
        json::Value list = json::Value::array();
        for (const auto& peer : server_.guests()) {
            // Each guest becomes an object with its fingerprint and name, in the order the server
            // lists them.
            list.push_back({{"fingerprint", peer.fingerprint}, {"name", peer.name}});
        }
        return list;
    }
    Result<bool> remove_guest(const std::string& fingerprint) override { return server_.remove_guest(fingerprint); }
    json::Value status() override { return server_.status().to_json(); }
    void end_streams() override { server_.end_streams(); }

private:
    server::Server& server_;
};

Status serve(const ServeArgs& args, const std::filesystem::path& data_folder) {
    if (args.stay_awake) windows::awake::stay_awake_while_running();
    auto name = device_name(args.name);
    // Codecs are found before the media starter and input are made, so a screen that cannot encode
    // ends serve before any server starts.
    auto codecs = OMB_TRY(encodable_codecs(args.screen));
    auto starter = media_starter(args.screen);
    auto input = std::make_shared<windows::host_input::HostInput>(args.screen, args.controllers);
    auto server = OMB_TRY(server::Server::start(std::move(name), data_folder, std::move(codecs), std::move(starter),
                                                std::move(input), args.max_fps, args.port));

    // Emitted only once the server has started, with the fingerprint and port it reports.
    events::emit({{"event", "ready"}, {"fingerprint", server.fingerprint()}, {"port", server.port()}});

    ServerOperations operations(server);
    auto end = service::run_loop(0, operations);
    // A read failure only lets the server go (its end closes every stream too).
    if (!end) return std::move(end).error();
    // A normal end of the command loop also ends every stream before serve returns.
    server.end_streams();
    return {};
}

// One line: every gamepad connected now, with its name and its vendor:product key.
Status controllers() {
    auto pads = OMB_TRY(pads::list());
    auto listed = json::Value::array();
    for (const auto& pad : pads) {
        // A pad without a vendor:product key is listed with a JSON null key.
        listed.push_back({{"key", pad.key ? json::Value(*pad.key) : json::Value(nullptr)}, {"name", pad.name}});
    }
    events::emit({{"event", "controllers"}, {"controllers", std::move(listed)}});
    return {};
}

Status play(const PlayArgs& args, const std::filesystem::path& data_folder) {
    // Each play argument is copied into PlayOptions; the name goes through device_name as in
    // serve.
    guest::PlayOptions options;
    options.address = args.host;
    options.name = device_name(args.name);
    options.data_folder = data_folder;
    options.unshared = args.unshared;
    options.report = args.report;
    options.mbps = args.mbps;
    options.adapter = args.adapter;
    options.fps = args.fps;
    options.height = args.height;
    options.tearing = args.tearing;
    options.fullscreen = args.fullscreen;
    options.statistics = args.statistics;
    options.keep_black_bars = args.keep_black_bars;
    options.codec = args.codec;
    return guest::play(options);
}

Status not_available(std::string_view mode) {
    return Error("the `" + std::string(mode) + "` mode is not available in this build");
}

}  // namespace

Status platform(const Command& command, const std::filesystem::path& data_folder) {
    return std::visit(
        [&](const auto& args) -> Status {
            using T = std::decay_t<decltype(args)>;
            if constexpr (std::is_same_v<T, ServeArgs>) {
                return serve(args, data_folder);
            } else if constexpr (std::is_same_v<T, PlayArgs>) {
                return play(args, data_folder);
            } else if constexpr (std::is_same_v<T, AdaptersArgs>) {
                return adapters::run();
            } else if constexpr (std::is_same_v<T, ControllersArgs>) {
                return controllers();
            } else {
                // Indexed by command.index(), so the names must follow the order of Command's
                // alternatives.
                static constexpr const char* names[] = {"serve",   "pair",     "guests",     "paired",
                                                        "play",    "adapters", "controllers"};
                return not_available(names[command.index()]);
            }
        },
        command);
}

}  // namespace ombrafell_stream
