/*
 * Pins the text forms of the core records: the words that enumerations read and write, the consent
 * explanations shown before a driver or firewall step, the JSON that status, guest, controller and
 * port records serialise to, the parser for vendor:product controller keys, and the flag shared by
 * copies of a cancel token. Each test compares against exact strings, so a renamed JSON member, a
 * reordered field or a reworded sentence fails here first. Table rows stream their input into the
 * failure message, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include "core/backend.hpp"
#include "core/cancel.hpp"
#include "core/controllers.hpp"
#include "core/ports.hpp"
#include "stream/json.hpp"

namespace ombrafell_core {
namespace {

using namespace backend;
namespace network = own::network;

// Serialises through the stream library's dump. The expected strings show compact output with no
// spaces and members in insertion order, so they also pin the field order.
std::string text_of(const nlohmann::ordered_json& value) { return ombrafell_stream::json::dump(value); }

// Words must match exactly: a case difference, a missing hyphen, an empty word or a trailing space
// gives no match. controller_emulation falls back to automatic for any unknown word, while
// from_word returns nullopt, so callers of each handle an unknown word differently.
TEST(RecordWords, ReadingEnumerations) {
    struct Emulation {
        std::string word;
        ControllerEmulation value;
    };
    const Emulation emulations[] = {
        {"xbox", ControllerEmulation::xbox},
        {"dual-shock4", ControllerEmulation::dual_shock4},
        {"dual-sense", ControllerEmulation::dual_sense},
        {"automatic", ControllerEmulation::automatic},
        {"dualshock4", ControllerEmulation::automatic},
        {"", ControllerEmulation::automatic},
        {"XBOX", ControllerEmulation::automatic},
        {"dual-sense ", ControllerEmulation::automatic},
    };
    for (const auto& c : emulations) EXPECT_EQ(controller_emulation(c.word), c.value) << c.word;

    EXPECT_EQ(words::from_word<VideoCodec>("h264"), VideoCodec::h264);
    EXPECT_EQ(words::from_word<VideoCodec>("pyrowave"), VideoCodec::pyrowave);
    EXPECT_EQ(words::from_word<VideoCodec>("H264"), std::nullopt);
    EXPECT_EQ(words::from_word<VideoCodec>("vp9"), std::nullopt);
    EXPECT_EQ(words::from_word<DisplayMode>("borderless"), DisplayMode::borderless);
    EXPECT_EQ(words::from_word<DisplayMode>("Fullscreen"), std::nullopt);
    // word() is the reverse mapping; auto_ is written as plain "auto", because the trailing
    // underscore exists only in the C++ name.
    EXPECT_EQ(words::word(VideoCodec::auto_), "auto");
    EXPECT_EQ(words::word(ControllerEmulation::dual_shock4), "dual-shock4");
    EXPECT_EQ(words::word(ports::Protocol::udp), "udp");
}

// The second Consent field only appends one fixed sentence about the administrator prompt. The
// step's own text is the same either way.
TEST(RecordConsent, Explanations) {
    const std::string driver =
        "To let friends' controllers play on this PC, Ombrafell installs a virtual gamepad driver. Windows will be "
        "set to trust Ombrafell's driver certificate (added to this PC's trusted certificates). Removing Ombrafell "
        "undoes both.";
    const std::string firewall =
        "Friends reach this PC on one network port (UDP 47910). Ombrafell adds a Windows Firewall rule that lets "
        "them in, for Ombrafell's streaming program only. Removing Ombrafell removes it.";
    const std::string admin = " Windows will ask for administrator permission.";
    EXPECT_EQ((Consent{Consent::Step::driver, false}).explanation(), driver);
    EXPECT_EQ((Consent{Consent::Step::driver, true}).explanation(), driver + admin);
    EXPECT_EQ((Consent{Consent::Step::firewall, false}).explanation(), firewall);
    EXPECT_EQ((Consent{Consent::Step::firewall, true}).explanation(), firewall + admin);
}

// A default HostStatus with only installed set. Optional members are written as null rather than
// left out, counts are 0, the network block shows an idle lookup with forwarding off, and sessions
// is an empty array. JSON members are camelCase while the C++ fields are snake_case.
TEST(RecordJson, HostStatusOfAPcThatIsNotSharing) {
    HostStatus status;
    status.installed = true;
    EXPECT_EQ(text_of(status),
              R"({"installed":true,"running":false,"activeSessions":0,"app":null,"direct":false,)"
              R"("network":{"publicIp":null,"source":null,"lookup":"idle","forwarding":"off",)"
              R"("lookupMessage":null,"forwardingMessage":null},"live":null,"sessions":[]})");
}

TEST(RecordJson, HostStatusWhileStreaming) {
    HostStatus status;
    status.installed = true;
    status.running = true;
    status.active_sessions = 1;
    status.app = "libx264 1920x1080";
    status.direct = true;
    // In positional order: public IP, source, lookup state, forwarding state, lookup message,
    // forwarding message. The four IP bytes are written as dotted text, 203.0.113.7.
    status.network = {std::array<std::uint8_t, 4>{203, 0, 113, 7}, network::Source::internet_lookup,
                      network::Lookup::detected, network::Forwarding::mapped, std::nullopt, "renewal failed"};
    // The positional order matches the live object below: codec, encoder, width, height, fps,
    // bitrate in kbps, automatic, parity percent, frame skipping.
    status.live = LiveStream{"h264", "libx264", 1920, 1080, 60, 20000, true, 10, false};
    GuestSession left_to_host;
    left_to_host.guest = "Den PC";
    left_to_host.address = "[::1]:50000";
    left_to_host.home_network = true;
    left_to_host.asked_height = 1080;
    left_to_host.asked_fps = 60;
    left_to_host.hardware_codecs = {"h264", "hevc"};
    left_to_host.arrived_kbps = 19000;
    left_to_host.queue_ms = 1.25;
    left_to_host.frames = 5000;
    left_to_host.repaired = 3;
    left_to_host.lost = 1;
    left_to_host.connected_secs = 90;
    // The second session is a copy with a few fields overridden, so the expected JSON shows
    // exactly which members change. Asked codec and bitrate go from null to values, and clearing
    // hardware_codecs yields an empty array, not null.
    GuestSession asked = left_to_host;
    asked.asked_codec = "hevc";
    asked.asked_bitrate_kbps = 30000;
    asked.shared = true;
    asked.software_decode = true;
    asked.hardware_codecs = {};
    status.sessions = {left_to_host, asked};
    EXPECT_EQ(text_of(status),
              R"({"installed":true,"running":true,"activeSessions":1,"app":"libx264 1920x1080","direct":true,)"
              R"("network":{"publicIp":"203.0.113.7","source":"internet-lookup","lookup":"detected",)"
              R"("forwarding":"mapped","lookupMessage":null,"forwardingMessage":"renewal failed"},)"
              R"("live":{"codec":"h264","encoder":"libx264","width":1920,"height":1080,"fps":60,)"
              R"("bitrateKbps":20000,"automatic":true,"parityPercent":10,"frameSkipping":false},)"
              R"("sessions":[{"guest":"Den PC","address":"[::1]:50000","homeNetwork":true,)"
              R"("softwareDecode":false,"shared":false,"askedCodec":null,"askedHeight":1080,"askedFps":60,)"
              R"("askedBitrateKbps":null,"hardwareCodecs":["h264","hevc"],"arrivedKbps":19000,)"
              R"("queueMs":1.25,"frames":5000,"repaired":3,"lost":1,"connectedSecs":90},)"
              R"({"guest":"Den PC","address":"[::1]:50000","homeNetwork":true,"softwareDecode":true,)"
              R"("shared":true,"askedCodec":"hevc","askedHeight":1080,"askedFps":60,"askedBitrateKbps":30000,)"
              R"("hardwareCodecs":[],"arrivedKbps":19000,"queueMs":1.25,"frames":5000,"repaired":3,"lost":1,)"
              R"("connectedSecs":90}]})");
}

TEST(RecordJson, SmallRecords) {
    EXPECT_EQ(text_of(Guest{"Den PC", std::string(64, 'a')}),
              R"({"name":"Den PC","id":")" + std::string(64, 'a') + R"("})");
    EXPECT_EQ(text_of(controllers::Controller{"Pad", "045e:028e"}), R"({"name":"Pad","key":"045e:028e"})");
    // A controller without a key writes key as null.
    EXPECT_EQ(text_of(controllers::Controller{"Controller", std::nullopt}), R"({"name":"Controller","key":null})");
    // The port record writes its protocol through its word, udp, next to the number and purpose
    // text.
    EXPECT_EQ(text_of(ports::streaming()),
              R"j({"protocol":"udp","port":47910,"purpose":"Everything: control, video, sound and input (encrypted)"})j");
}

// A key is vendor:product with exactly four hex characters on each side, in either case.
// Whitespace around it is trimmed, including the trailing multi-byte sequence in the second row. A
// space inside, a second colon, an 0x prefix, a minus sign or a fifth digit is rejected. A single
// leading plus counts as one of the four characters on either side, while two pluses are rejected.
TEST(ControllerKey, Table) {
    struct Case {
        std::string text;
        std::optional<controllers::Key> key;
    };
    const Case cases[] = {
        {"045e:028e", controllers::Key{0x045E, 0x028E}},
        {" \t045E:028e\xe3\x80\x80", controllers::Key{0x045E, 0x028E}},
        {"FFFF:0000", controllers::Key{0xFFFF, 0x0000}},
        {"+45e:028e", controllers::Key{0x045E, 0x028E}},
        {"045e:+28E", controllers::Key{0x045E, 0x028E}},
        {"45e:028e", std::nullopt},
        {"045e:28e", std::nullopt},
        {"045e-028e", std::nullopt},
        {"045e:028e0", std::nullopt},
        {"045e0:28e", std::nullopt},
        {"045g:028e", std::nullopt},
        {"045e:028e:", std::nullopt},
        {"045e:02:e", std::nullopt},
        {"-45e:028e", std::nullopt},
        {"++5e:028e", std::nullopt},
        {"04 5e:028e", std::nullopt},
        {"0x45:028e", std::nullopt},
        {":", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(controllers::parse_key(c.text), c.key) << c.text;
}

// Copies refer to one shared flag, so cancelling the original shows through the copy. A second
// cancel leaves it set, and a fresh token starts uncancelled.
TEST(CancelTokenFlag, CopiesShareOneFlagThatStaysSet) {
    cancel::CancelToken token;
    const auto copy = token;
    EXPECT_FALSE(copy.is_cancelled());
    token.cancel();
    token.cancel();
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_FALSE(cancel::CancelToken().is_cancelled());
}

}  // namespace
}  // namespace ombrafell_core
