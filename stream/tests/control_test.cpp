/*
 * Tests the JSON control messages: Hello, Reply, GuestEvent, HostEvent and PadDatagram. Encoding
 * writes the "type" tag first and then the members in a fixed order, so the expected text can be
 * compared byte for byte. Decoding accepts members in any order, ignores unknown ones and fills
 * optional members with defaults. It refuses wrong shapes, duplicates, out-of-range numbers and
 * malformed text with a fixed, short error string. Further checks cover string escaping, the
 * longest name against the 65536-byte frame, and the generic value and debug forms.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/net/control.hpp"

namespace ombrafell_stream::net::control {
namespace {

using codec::Codec;
using input::KeyEvent;
using input::PadEvent;
using input::PadFamily;
using input::PadState;

// This is the exact text that den_settings encodes to. codec and bitrate_kbps are left unset and
// so appear as null, and cut_black_bars keeps its default of true.
const char* const stream_hello_json =
    R"({"type":"stream","name":"Den","settings":{"codec":null,"decodable":["h264","hevc"],"software_decodable":["av1"],"cpu_threads":16,"height":1080,"fps":60,"bitrate_kbps":null,"cut_black_bars":true,"screen_aspect_milli":1777}})";
// Matches attic_info member by member: report_ms 1000, and the three flags automatic true,
// software_decode false and shared false.
const char* const accepted_json =
    R"({"type":"accepted","host":"Attic","codec":"hevc","encoder":"hevc_vulkan","width":1920,"height":1080,"fps":60,"automatic":true,"software_decode":false,"shared":false,"report_ms":1000})";

StreamSettings den_settings() {
    StreamSettings s;
    s.decodable = {Codec::h264, Codec::hevc};
    s.software_decodable = {Codec::av1};
    s.cpu_threads = 16;
    s.height = 1080;
    s.fps = 60;
    s.screen_aspect_milli = 1777;
    return s;
}

// The positional order is host, codec, encoder, width, height, fps, automatic, software_decode,
// shared, report_ms, the same order debug_text prints.
StreamInfo attic_info() { return StreamInfo{"Attic", Codec::hevc, "hevc_vulkan", 1920, 1080, 60, true, false, false, 1000}; }

// Checks both directions. encode must give exactly json, and decoding that json must give back an
// equal message. ASSERT_TRUE stops the test before *back is read when decoding failed.
template <class T>
void expect_round_trip(const T& message, const std::string& json) {
    EXPECT_EQ(message.encode(), json);
    auto back = T::decode(json);
    ASSERT_TRUE(back) << json << ": " << back.error().to_string();
    EXPECT_EQ(*back, message) << json;
}

// Turns a decode result into a string so that one table can hold cases for every message type.
// "decoded" marks a body that was wrongly accepted.
template <class T>
std::string decode_error(std::string_view text) {
    auto message = T::decode(text);
    return message ? std::string("decoded") : message.error().to_string();
}

TEST(Control, WritesExactly) {
    expect_round_trip(Hello{Hello::Pair{"Den"}}, R"({"type":"pair","name":"Den"})");
    expect_round_trip(Hello{Hello::Stream{"Den", den_settings()}}, stream_hello_json);
    StreamSettings fixed = den_settings();
    fixed.codec = Codec::pyrowave;
    fixed.bitrate_kbps = 250000;
    fixed.cut_black_bars = false;
    expect_round_trip(
        Hello{Hello::Stream{"Den", fixed}},
        R"({"type":"stream","name":"Den","settings":{"codec":"pyrowave","decodable":["h264","hevc"],"software_decodable":["av1"],"cpu_threads":16,"height":1080,"fps":60,"bitrate_kbps":250000,"cut_black_bars":false,"screen_aspect_milli":1777}})");

    expect_round_trip(Reply{Reply::PairReady{"Attic"}}, R"({"type":"pair-ready","host":"Attic"})");
    expect_round_trip(Reply{Reply::PairAllowed{}}, R"({"type":"pair-allowed"})");
    expect_round_trip(Reply{Reply::Rejected{"The host did not allow this device. Ask them for a new PIN."}},
                      R"({"type":"rejected","reason":"The host did not allow this device. Ask them for a new PIN."})");
    expect_round_trip(Reply{Reply::Accepted{attic_info()}}, accepted_json);

    // The fields are scan 30, extended false and down true, written as scan, extended and down
    // under "kind":"key".
    const KeyEvent key{30, false, true};
    expect_round_trip(GuestEvent{GuestEvent::Keyframe{}}, R"({"type":"keyframe"})");
    expect_round_trip(GuestEvent{GuestEvent::Input{key}},
                      R"({"type":"input","kind":"key","scan":30,"extended":false,"down":true})");
    // TimedInput nests the input under "event", with its own "kind" but no "type", and puts
    // sent_us beside it.
    expect_round_trip(GuestEvent{GuestEvent::TimedInput{key, 5000000}},
                      R"({"type":"timed-input","event":{"kind":"key","scan":30,"extended":false,"down":true},"sent_us":5000000})");
    // The LinkReport fields appear as period_ms, frames, repaired, lost, bytes and delay_us, in
    // that order.
    expect_round_trip(GuestEvent{GuestEvent::Report{fec::LinkReport{1000, 60, 1, 0, 2000000, 1500}}},
                      R"({"type":"report","period_ms":1000,"frames":60,"repaired":1,"lost":0,"bytes":2000000,"delay_us":1500})");

    expect_round_trip(HostEvent{HostEvent::Rumble{0, 65535, 0}}, R"({"type":"rumble","pad":0,"low":65535,"high":0})");
    expect_round_trip(HostEvent{HostEvent::Ending{"The host stopped sharing."}},
                      R"({"type":"ending","reason":"The host stopped sharing."})");

    // buttons 4096 with every stick and trigger at 0. The six axis values are written as lx, ly,
    // rx, ry, lt, rt.
    const PadEvent pad{0, PadFamily::xbox, PadState{4096, 0, 0, 0, 0, 0, 0}};
    // A PadDatagram puts seq first and then the whole GuestEvent, including its "type" tag, under
    // "event".
    expect_round_trip(
        PadDatagram{1, GuestEvent{GuestEvent::TimedInput{pad, 5000000}}},
        R"({"seq":1,"event":{"type":"timed-input","event":{"kind":"pad","pad":0,"family":"xbox","state":{"buttons":4096,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0}},"sent_us":5000000}})");
}

TEST(Control, WritesStringsSafely) {
    // Escapes for the quote, the backslash and control characters; other characters as
    // they are; invalid UTF-8 replaced rather than failing.
    EXPECT_EQ(Hello{Hello::Pair{"A \"b\" \\ \n\x01 é"}}.encode(),
              "{\"type\":\"pair\",\"name\":\"A \\\"b\\\" \\\\ \\n\\u0001 \xC3\xA9\"}");
    // The 0xFF byte cannot start a UTF-8 character, so it becomes U+FFFD, the three bytes EF BF
    // BD, and the rest of the name is kept.
    EXPECT_EQ(Hello{Hello::Pair{"bad \xFF byte"}}.encode(), "{\"type\":\"pair\",\"name\":\"bad \xEF\xBF\xBD byte\"}");
}

// A name the command line takes still leaves every message that carries it within one frame,
// whatever the rest of the message holds at its longest.
TEST(Control, TheLongestNameTakenFitsEveryMessageThatCarriesIt) {
    const std::size_t frame = 65536;  // the frame reader's limit
    // Plain 'n' characters need no escaping, so the name's JSON form is just the characters plus
    // two quotes, exactly max_name_json_bytes.
    const std::string name(max_name_json_bytes - 2, 'n');
    ASSERT_EQ(name_json_bytes(name), max_name_json_bytes);
    StreamSettings longest;
    longest.codec = Codec::pyrowave;
    longest.decodable = {Codec::h264, Codec::hevc, Codec::av1, Codec::pyrowave};
    longest.software_decodable = longest.decodable;
    // The u16 fields are set to 65535 and the u32 fields to 4294967295, so every number takes its
    // longest decimal text.
    longest.cpu_threads = longest.height = longest.fps = 65535;
    longest.bitrate_kbps = 4294967295u;
    longest.cut_black_bars = false;
    longest.screen_aspect_milli = 4294967295u;
    // The StreamInfo carries the same name, a 64-character encoder and maximal u32 sizes, so the
    // accepted reply is as long as it can get.
    const StreamInfo info{name, Codec::pyrowave, std::string(64, 'e'), 4294967295u, 4294967295u, 65535,
                          false, false, false, 4294967295u};
    // These are the four messages that carry a name. Each must fit within one frame.
    for (const std::string& body : {Hello{Hello::Pair{name}}.encode(), Hello{Hello::Stream{name, longest}}.encode(),
                                    Reply{Reply::PairReady{name}}.encode(), Reply{Reply::Accepted{info}}.encode()}) {
        EXPECT_LE(body.size(), frame) << body.substr(0, 40);
    }
    EXPECT_EQ(name_json_bytes("A \"b\" \x01"), std::string("\"A \\\"b\\\" \\u0001\"").size());
}

TEST(Control, ReadsLeniently) {
    // The "type" tag may come after other members; the decoder does not need to see it first.
    auto late_type = Reply::decode(R"({"host":"Attic","type":"pair-ready"})");
    ASSERT_TRUE(late_type);
    EXPECT_EQ(*late_type, Reply{Reply::PairReady{"Attic"}});

    // Unknown members are skipped whatever their shape, even "settings", which only a stream hello
    // would read.
    auto pair = Hello::decode(R"({"type":"pair","name":"Den","settings":{"bogus":1},"extra":[1,2]})");
    ASSERT_TRUE(pair);
    EXPECT_EQ(*pair, Hello{Hello::Pair{"Den"}});

    // Only decodable, height and fps are required. The rest default: codec and bitrate null, no
    // software codecs, cpu_threads 0, cut_black_bars true, screen_aspect_milli 0.
    auto minimal = Hello::decode(R"({"type":"stream","name":"Den","settings":{"decodable":[],"height":720,"fps":30}})");
    ASSERT_TRUE(minimal) << minimal.error().to_string();
    const auto& settings = std::get<Hello::Stream>(minimal->value).settings;
    EXPECT_EQ(settings.codec, std::nullopt);
    EXPECT_TRUE(settings.software_decodable.empty());
    EXPECT_EQ(settings.cpu_threads, 0);
    EXPECT_EQ(settings.bitrate_kbps, std::nullopt);
    EXPECT_TRUE(settings.cut_black_bars);
    EXPECT_EQ(settings.screen_aspect_milli, 0u);
    EXPECT_EQ(settings.height, 720);

    // The missing automatic, software_decode and shared become false, and the missing report_ms
    // becomes 1000.
    auto short_accept = Reply::decode(
        R"({"type":"accepted","host":"Attic","codec":"h264","encoder":"x","width":1,"height":2,"fps":3})");
    ASSERT_TRUE(short_accept);
    EXPECT_EQ(*short_accept, (Reply{Reply::Accepted{StreamInfo{"Attic", Codec::h264, "x", 1, 2, 3, false, false, false, 1000}}}));

    // Whitespace around the body and unknown members of any type, arrays included, still decode as
    // a keyframe.
    for (const char* text : {R"({"type":"keyframe","x":1})", R"( {"frames":[],"type":"keyframe"} )"}) {
        auto keyframe = GuestEvent::decode(text);
        ASSERT_TRUE(keyframe) << text;
        EXPECT_EQ(*keyframe, GuestEvent{GuestEvent::Keyframe{}});
    }
    // pair-allowed has no members, so a "host" of the wrong type is ignored rather than refused.
    auto allowed = Reply::decode(R"({"type":"pair-allowed","host":5})");
    ASSERT_TRUE(allowed);
    EXPECT_EQ(*allowed, Reply{Reply::PairAllowed{}});

    // A report with only the required members.
    auto report = GuestEvent::decode(R"({"type":"report","frames":1,"repaired":0,"lost":0})");
    ASSERT_TRUE(report);
    // period_ms and bytes default to 0, while a missing delay_us stays empty instead of becoming
    // 0.
    EXPECT_EQ(*report, (GuestEvent{GuestEvent::Report{fec::LinkReport{0, 1, 0, 0, 0, std::nullopt}}}));
}

TEST(Control, RefusesBadMessages) {
    struct Case {
        // A plain function pointer, one decode_error instance per message type, lets Hello, Reply,
        // GuestEvent, HostEvent and PadDatagram cases share a single table.
        std::string (*decode)(std::string_view);
        const char* text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {decode_error<Hello>, R"({"name":"Den"})", "missing field `type`"},
        {decode_error<Hello>, R"({"type":"pair","type":"pair","name":"Den"})", "duplicate field `type`"},
        {decode_error<Hello>, R"({"type":"pair","name":"Den","name":"Den"})", "duplicate field `name`"},
        {decode_error<Hello>, R"({"type":"Pair","name":"Den"})", "unknown variant `Pair`, expected `pair` or `stream`"},
        {decode_error<Hello>, R"({"type":5,"name":"Den"})", "invalid type: integer `5`, expected variant identifier"},
        {decode_error<Hello>, R"({"type":"pair"})", "missing field `name`"},
        {decode_error<Hello>, R"({"type":"pair","name":null})", "invalid type: null, expected a string"},
        {decode_error<Hello>, R"(["pair","Den"])", "invalid type: sequence, expected internally tagged enum Hello"},
        {decode_error<Hello>, R"({"type":"stream","name":"Den","settings":5})",
         "invalid type: integer `5`, expected struct StreamSettings"},
        {decode_error<Hello>, R"({"type":"stream","name":"Den","settings":{}})", "missing field `decodable`"},
        {decode_error<Hello>, R"({"type":"stream","name":"Den","settings":{"decodable":[]}})", "missing field `height`"},
        {decode_error<Hello>, R"({"type":"stream","name":"Den"})", "missing field `settings`"},
        {decode_error<Hello>, R"({"type":"stream","name":"Den","settings":{"decodable":["HEVC"],"height":1,"fps":1}})",
         "unknown variant `HEVC`, expected one of `h264`, `hevc`, `av1`, `pyrowave`"},
        {decode_error<Hello>, R"({"type":"stream","name":"Den","settings":{"codec":"H264","decodable":[],"height":1,"fps":1}})",
         "unknown variant `H264`, expected one of `h264`, `hevc`, `av1`, `pyrowave`"},
        {decode_error<Hello>,
         R"({"type":"stream","name":"Den","settings":{"cut_black_bars":null,"decodable":[],"height":1,"fps":1}})",
         "invalid type: null, expected a boolean"},
        {decode_error<Hello>, R"({"type":"stream","name":"Den","settings":{"decodable":[],"height":65536,"fps":1}})",
         "invalid value: integer `65536`, expected u16"},
        {decode_error<Hello>, R"({"type":"stream","name":"Den","settings":{"decodable":"h264","height":1,"fps":1}})",
         "invalid type: string \"h264\", expected a sequence"},
        {decode_error<Reply>, R"({"type":"welcome"})",
         "unknown variant `welcome`, expected one of `pair-ready`, `pair-allowed`, `accepted`, `rejected`"},
        {decode_error<Reply>, R"({"type":"accepted","host":"A","codec":"h264","encoder":"x","width":1,"height":2})",
         "missing field `fps`"},
        {decode_error<Reply>, R"({"type":"accepted","codec":"h264"})", "missing field `host`"},
        {decode_error<Reply>, R"({"type":"rejected"})", "missing field `reason`"},
        {decode_error<GuestEvent>, R"({"type":"ping"})",
         "unknown variant `ping`, expected one of `keyframe`, `report`, `input`, `timed-input`"},
        {decode_error<GuestEvent>, R"({"type":"report","frames":1,"repaired":0})", "missing field `lost`"},
        {decode_error<GuestEvent>, R"({"type":"input","scan":1})", "missing field `kind`"},
        {decode_error<GuestEvent>, R"({"type":"timed-input","sent_us":1})", "missing field `event`"},
        {decode_error<GuestEvent>, R"({"type":"timed-input","event":{"kind":"pad-removed","pad":0},"sent_us":-1})",
         "invalid value: integer `-1`, expected u64"},
        {decode_error<GuestEvent>, R"({"type":"timed-input","event":[],"sent_us":1})",
         "invalid type: sequence, expected internally tagged enum InputEvent"},
        {decode_error<HostEvent>, R"({"type":"rumble","pad":256,"low":0,"high":0})",
         "invalid value: integer `256`, expected u8"},
        {decode_error<HostEvent>, R"({"type":"rumble","pad":0,"low":0})", "missing field `high`"},
        {decode_error<HostEvent>, R"({"type":"boom"})", "unknown variant `boom`, expected `rumble` or `ending`"},
        {decode_error<HostEvent>, R"(true)", "invalid type: boolean `true`, expected internally tagged enum HostEvent"},
        {decode_error<PadDatagram>, R"("x")", "invalid type: string \"x\", expected struct PadDatagram"},
        {decode_error<PadDatagram>, R"({"event":{"type":"keyframe"}})", "missing field `seq`"},
        {decode_error<PadDatagram>, R"({"seq":1})", "missing field `event`"},
        {decode_error<PadDatagram>, R"({"seq":1,"event":null})",
         "invalid type: null, expected internally tagged enum GuestEvent"},
    };
    // The whole error text must match, including the backticks around names and the list of
    // expected variants.
    for (const auto& c : cases) EXPECT_EQ(c.decode(c.text), c.error) << c.text;
}

TEST(Control, RefusesMalformedBodies) {
    // A 1 MiB string used as the type, to check that the error does not echo it.
    const std::string huge_name(1 << 20, 'n');
    // These are, in order: empty text, an unclosed object, two values, trailing junk, a leading
    // byte-order mark, invalid UTF-8 inside a string, 100000 nested arrays and a huge tag.
    const std::vector<std::string> bodies = {
        "",
        "{",
        R"({"type":"keyframe"} {"type":"keyframe"})",
        R"({"type":"keyframe"}x)",
        "\xEF\xBB\xBF{\"type\":\"keyframe\"}",
        "{\"type\":\"key\xC0\xAF\"}",
        std::string(100000, '['),
        R"({"type":")" + huge_name + R"("})",
    };
    for (const auto& body : bodies) {
        auto event = GuestEvent::decode(body);
        EXPECT_FALSE(event) << body.substr(0, 40);
        if (!event) {
            // Even for the 1 MiB tag and the deep nesting, the error stays under 300 characters,
            // so the input is never copied into it.
            EXPECT_LT(event.error().to_string().size(), 300u) << "errors stay short";
        }
    }
}

// pad_event returns a pointer into the datagram only when it holds a plain Input carrying a pad.
// Key input and keyframes give nullptr.
TEST(Control, PadDatagramEvent) {
    const PadEvent pad{2, PadFamily::play_station, PadState{1, 2, 3, 4, 5, 6, 7}};
    const PadDatagram plain{7, GuestEvent{GuestEvent::Input{pad}}};
    ASSERT_NE(plain.pad_event(), nullptr);
    EXPECT_EQ(*plain.pad_event(), pad);
    // The pad datagram also survives an encode and decode round trip unchanged.
    auto decoded = PadDatagram::decode(plain.encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, plain);

    const PadDatagram not_pad{8, GuestEvent{GuestEvent::Input{KeyEvent{1, false, true}}}};
    EXPECT_EQ(not_pad.pad_event(), nullptr);
    const PadDatagram keyframe{9, GuestEvent{GuestEvent::Keyframe{}}};
    EXPECT_EQ(keyframe.pad_event(), nullptr);
}

// to_value builds a generic JSON value, and json::dump writes its members sorted by key rather
// than in encode's order. Unset options appear as null.
TEST(Control, GenericValueForms) {
    EXPECT_EQ(json::dump(attic_info().to_value()),
              R"({"automatic":true,"codec":"hevc","encoder":"hevc_vulkan","fps":60,"height":1080,"host":"Attic","report_ms":1000,"shared":false,"software_decode":false,"width":1920})");
    EXPECT_EQ(json::dump(den_settings().to_value()),
              R"({"bitrate_kbps":null,"codec":null,"cpu_threads":16,"cut_black_bars":true,"decodable":["h264","hevc"],"fps":60,"height":1080,"screen_aspect_milli":1777,"software_decodable":["av1"]})");
    // debug_text prints the member names in declaration order, with strings quoted and the codec
    // as a capitalized variant name.
    EXPECT_EQ(attic_info().debug_text(),
              R"(StreamInfo { host: "Attic", codec: Hevc, encoder: "hevc_vulkan", width: 1920, height: 1080, fps: 60, automatic: true, software_decode: false, shared: false, report_ms: 1000 })");
}

}  // namespace
}  // namespace ombrafell_stream::net::control
