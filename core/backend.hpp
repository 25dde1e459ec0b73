// The two interfaces through which the shell shares this PC and joins others, and the
// records and enumerations that travel through them to the front end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/address.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/own/network.hpp"
#include "core/pin.hpp"
#include "core/words.hpp"

namespace ombrafell_core::backend {

enum class VideoCodec : std::uint8_t { auto_ = 0, h264 = 1, hevc = 2, av1 = 3, pyrowave = 4 };
enum class DisplayMode : std::uint8_t { fullscreen = 0, windowed = 1, borderless = 2 };
enum class ControllerEmulation : std::uint8_t { xbox = 0, dual_shock4 = 1, dual_sense = 2, automatic = 3 };

// Reading never fails: every word but the first three reads as automatic.
ControllerEmulation controller_emulation(std::string_view word);

// A host set-up step that needs the user's approval before it runs.
struct Consent {
    enum class Step : std::uint8_t { driver = 0, firewall = 1 };
    Step step;
    bool asks_admin;  // Windows will ask for administrator permission

    std::string explanation() const;
};

// The host's answer to an offered PIN.
struct PinOfferState {
    enum class Kind : std::uint8_t { waiting, asking, paired, paused, renew };
    Kind kind = Kind::waiting;
    std::string guest;          // with asking and paired
    std::uint64_t seconds = 0;  // with paused

    static PinOfferState waiting() { return {}; }
    static PinOfferState asking(std::string guest) { return {Kind::asking, std::move(guest), 0}; }
    static PinOfferState paired(std::string guest) { return {Kind::paired, std::move(guest), 0}; }
    static PinOfferState paused(std::uint64_t seconds) { return {Kind::paused, {}, seconds}; }
    static PinOfferState renew() { return {Kind::renew, {}, 0}; }

    friend bool operator==(const PinOfferState&, const PinOfferState&) = default;
};

// The options of one guest stream run.
struct StreamOptions {
    std::vector<std::string> unshared_controllers;
    std::optional<std::uint32_t> fps;
    std::optional<std::uint32_t> bitrate_kbps;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;  // width, height
    bool statistics = false;
    bool keep_black_bars = false;
    DisplayMode display_mode = DisplayMode::borderless;
    std::optional<bool> vsync;
    VideoCodec codec = VideoCodec::auto_;

    friend bool operator==(const StreamOptions&, const StreamOptions&) = default;
};

// One paired guest of this host.
struct Guest {
    std::string name;
    std::string id;  // the guest's certificate fingerprint

    friend bool operator==(const Guest&, const Guest&) = default;
};

// The encode the host is running.
struct LiveStream {
    std::string codec;
    std::string encoder;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate_kbps = 0;
    bool automatic = false;
    std::uint32_t parity_percent = 0;
    bool frame_skipping = false;

    friend bool operator==(const LiveStream&, const LiveStream&) = default;
};

// One connected guest as the host sees it.
struct GuestSession {
    std::string guest;
    std::string address;
    bool home_network = false;
    bool software_decode = false;
    bool shared = false;
    std::optional<std::string> asked_codec;
    std::uint32_t asked_height = 0;
    std::uint32_t asked_fps = 0;
    std::optional<std::uint32_t> asked_bitrate_kbps;
    std::vector<std::string> hardware_codecs;
    std::uint32_t arrived_kbps = 0;
    double queue_ms = 0;
    std::uint64_t frames = 0;
    std::uint64_t repaired = 0;
    std::uint64_t lost = 0;
    std::uint64_t connected_secs = 0;

    friend bool operator==(const GuestSession&, const GuestSession&) = default;
};

// The host's state for the front end. Default values are those of a PC that is not sharing.
struct HostStatus {
    bool installed = false;  // the streaming program is present beside the app
    bool running = false;    // this PC is sharing
    std::uint32_t active_sessions = 0;
    std::optional<std::string> app;  // "{encoder} {width}x{height}" of the running encode
    bool direct = false;             // the router forwards the streaming port here
    own::network::NetworkStatus network;
    std::optional<LiveStream> live;
    std::vector<GuestSession> sessions;

    friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

// Records as the front end reads them: camelCase keys in the order above, every key present.
void to_json(nlohmann::ordered_json& out, const Guest& guest);
void to_json(nlohmann::ordered_json& out, const LiveStream& live);
void to_json(nlohmann::ordered_json& out, const GuestSession& session);
void to_json(nlohmann::ordered_json& out, const HostStatus& status);

using pin::Pin;
using address::HostAddress;
using cancel::CancelToken;

// Sharing this PC. Implementations may be handed to and called from any thread.
class HostBackend {
public:
    // Gets a `Consent` for each missing set-up step (driver first, then firewall) and returns
    // true to go on.
    using ConsentCallback = std::function<bool(const Consent&)>;

    virtual ~HostBackend() = default;

    // Makes this PC ready to host and starts sharing; `direct` asks for router port opening.
    virtual Status prepare(bool direct, ControllerEmulation controllers, const ConsentCallback& consent) = 0;
    virtual Result<HostStatus> status() = 0;
    // Offers the PIN the host shows; `guest_name` is the caller's fallback name for a guest.
    virtual Result<PinOfferState> offer_pin(const Pin& pin, const std::string& guest_name) = 0;
    // Approves (true) or refuses the guest that is asking.
    virtual Status answer_guest(bool allow) = 0;
    virtual Result<std::vector<Guest>> guests() = 0;
    virtual Status remove_guest(const std::string& id) = 0;
    // Stops sharing.
    virtual Status stop() = 0;
    // Undoes the host set-up of this PC.
    virtual Status remove() = 0;
};

// Joining another PC. Implementations may be handed to and called from any thread.
class ClientBackend {
public:
    virtual ~ClientBackend() = default;

    virtual Status prepare() = 0;
    virtual Result<bool> is_paired(const HostAddress& host) = 0;
    // Pairs with the host, giving up when `limit` passes or `cancel` is set.
    virtual Status pair(const HostAddress& host, const Pin& pin, std::chrono::nanoseconds limit,
                        const CancelToken& cancel) = 0;
    // Runs the stream until it ends or `cancel` is set; true when it ended by cancellation.
    virtual Result<bool> stream(const HostAddress& host, const StreamOptions& options,
                                const CancelToken& cancel) = 0;
};

}  // namespace ombrafell_core::backend

template <>
struct ombrafell_core::words::Table<ombrafell_core::backend::VideoCodec> {
    static constexpr std::array<std::string_view, 5> words = {"auto", "h264", "hevc", "av1", "pyrowave"};
};
template <>
struct ombrafell_core::words::Table<ombrafell_core::backend::DisplayMode> {
    static constexpr std::array<std::string_view, 3> words = {"fullscreen", "windowed", "borderless"};
};
template <>
struct ombrafell_core::words::Table<ombrafell_core::backend::ControllerEmulation> {
    static constexpr std::array<std::string_view, 4> words = {"xbox", "dual-shock4", "dual-sense", "automatic"};
};
