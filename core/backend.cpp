/*
 * Turns backend words and records into what the front end reads: a controller setting with a
 * fallback, the consent text shown before a set-up step, and JSON objects for guests, live
 * encodes, guest sessions and the host status.
 */
#include "core/backend.hpp"

#include "core/json_write.hpp"

namespace ombrafell_core::backend {

using json_write::Json;
using json_write::or_null;

ControllerEmulation controller_emulation(std::string_view word) {
    auto value = words::from_word<ControllerEmulation>(word);
    // "dual-sense" gives dual_sense, while "ps5" has no entry in the table and gives automatic.
    return value ? *value : ControllerEmulation::automatic;
}

std::string Consent::explanation() const {
    // The step picks one of the two paragraphs; the admin sentence is appended after it.
    std::string text =
        step == Step::driver
            ? "To let friends' controllers play on this PC, Ombrafell installs a virtual gamepad driver. Windows "
              "will be set to trust Ombrafell's driver certificate (added to this PC's trusted certificates). "
              "Removing Ombrafell undoes both."
            : "Friends reach this PC on one network port (UDP 47910). Ombrafell adds a Windows Firewall rule that "
              "lets them in, for Ombrafell's streaming program only. Removing Ombrafell removes it.";
    if (asks_admin) text += " Windows will ask for administrator permission.";
    return text;
}

void to_json(Json& out, const Guest& g) {
    // Assigning a fresh object drops any keys out held before. With an ordered Json, the order of
    // the assignments below is the key order the front end sees.
    out = Json::object();
    out["name"] = g.name;
    out["id"] = g.id;
}

void to_json(Json& out, const LiveStream& l) {
    out = Json::object();
    out["codec"] = l.codec;
    out["encoder"] = l.encoder;
    out["width"] = l.width;
    out["height"] = l.height;
    out["fps"] = l.fps;
    out["bitrateKbps"] = l.bitrate_kbps;
    out["automatic"] = l.automatic;
    out["parityPercent"] = l.parity_percent;
    out["frameSkipping"] = l.frame_skipping;
}

void to_json(Json& out, const GuestSession& s) {
    out = Json::object();
    out["guest"] = s.guest;
    out["address"] = s.address;
    out["homeNetwork"] = s.home_network;
    out["softwareDecode"] = s.software_decode;
    out["shared"] = s.shared;
    // or_null keeps the key present when the value is absent.
    out["askedCodec"] = or_null(s.asked_codec);
    out["askedHeight"] = s.asked_height;
    out["askedFps"] = s.asked_fps;
    out["askedBitrateKbps"] = or_null(s.asked_bitrate_kbps);
    out["hardwareCodecs"] = s.hardware_codecs;
    out["arrivedKbps"] = s.arrived_kbps;
    out["queueMs"] = s.queue_ms;
    out["frames"] = s.frames;
    out["repaired"] = s.repaired;
    out["lost"] = s.lost;
    out["connectedSecs"] = s.connected_secs;
}

void to_json(Json& out, const HostStatus& s) {
    out = Json::object();
    out["installed"] = s.installed;
    out["running"] = s.running;
    out["activeSessions"] = s.active_sessions;
    // app and live are absent while the PC is not sharing.
    out["app"] = or_null(s.app);
    out["direct"] = s.direct;
    out["network"] = s.network;
    out["live"] = or_null(s.live);
    // Each session is written through the GuestSession overload above, so the array holds full
    // session objects.
    out["sessions"] = s.sessions;
}

}  // namespace ombrafell_core::backend
