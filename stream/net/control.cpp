/*
 * Builds and parses the JSON messages of the control stream and the plaintext of gamepad
 * datagrams. Every writer starts from a tagged object whose first member is "type" and adds
 * members in a fixed order, then wire_json::write turns it into text. Every reader parses the
 * text, reads the tag and dispatches on it. Each reader then hands wire_json::read_members a name
 * list, a required mask and a callback that fills one member by its index. The settings and info
 * writers are templates, so one member order feeds both the wire object and the generic
 * json::Value form.
 */
#include "stream/net/control.hpp"

#include <sstream>

#include "stream/wire_json.hpp"

namespace ombrafell_stream::net::control {
namespace {

using wire_json::Object;
using wire_json::read_bool;
using wire_json::read_int;
using wire_json::read_string;

// Emits the codec names in the vector's order, duplicates kept, so an empty vector becomes an
// empty JSON array rather than null.
template <class J>
J codec_list(const std::vector<codec::Codec>& codecs) {
    J list = J::array();
    for (auto c : codecs) list.push_back(std::string(codec::name(c)));
    return list;
}

// An absent optional codec or bitrate is written as an explicit null, not left out, so every one
// of the nine members always appears.
template <class J>
void write_settings(const StreamSettings& s, J& o) {
    if (s.codec) o["codec"] = std::string(codec::name(*s.codec));
    else o["codec"] = nullptr;
    o["decodable"] = codec_list<J>(s.decodable);
    o["software_decodable"] = codec_list<J>(s.software_decodable);
    o["cpu_threads"] = s.cpu_threads;
    o["height"] = s.height;
    o["fps"] = s.fps;
    if (s.bitrate_kbps) o["bitrate_kbps"] = *s.bitrate_kbps;
    else o["bitrate_kbps"] = nullptr;
    o["cut_black_bars"] = s.cut_black_bars;
    o["screen_aspect_milli"] = s.screen_aspect_milli;
}

// Writes straight into the caller's object: for an "accepted" Reply the info members sit beside
// "type" instead of under a nested key.
template <class J>
void write_info(const StreamInfo& i, J& o) {
    o["host"] = i.host;
    o["codec"] = std::string(codec::name(i.codec));
    o["encoder"] = i.encoder;
    o["width"] = i.width;
    o["height"] = i.height;
    o["fps"] = i.fps;
    o["automatic"] = i.automatic;
    o["software_decode"] = i.software_decode;
    o["shared"] = i.shared;
    o["report_ms"] = i.report_ms;
}

// Creating the object with "type" first is what puts the variant word ahead of every other member
// in the written text.
Object tagged(std::string_view type) {
    Object o = Object::object();
    o["type"] = std::string(type);
    return o;
}

// Unlike read_info, this checks for an object itself, because its value is the nested "settings"
// member and no tag reader has looked at it.
Result<StreamSettings> read_settings(const Object& value) {
    if (!value.is_object()) return wire_json::invalid_type(value, "struct StreamSettings");
    // The order here is the index the callback receives and the bit position in both masks, so
    // names, switch cases and masks must change together.
    static constexpr std::array<std::string_view, 9> names = {
        "codec", "decodable", "software_decodable", "cpu_threads", "height", "fps", "bitrate_kbps", "cut_black_bars",
        "screen_aspect_milli"};
    // A bitset string puts its rightmost character at bit 0: "000110010" sets bits 1, 4 and 5,
    // which are decodable, height and fps in the names above.
    static const std::bitset<9> required("000110010");  // decodable, height, fps
    StreamSettings s;
    std::bitset<9> present;
    OMB_TRY(wire_json::read_members(value, names, required, present, [&](std::size_t i, const Object& v) -> Status {
        switch (i) {
            case 0:
                // A null codec and an absent one both leave the optional empty, meaning the guest
                // insists on no codec.
                if (!v.is_null()) s.codec = OMB_TRY(wire_json::read_codec(v));
                break;
            case 1: s.decodable = OMB_TRY(wire_json::read_codecs(v)); break;
            case 2: s.software_decodable = OMB_TRY(wire_json::read_codecs(v)); break;
            case 3: s.cpu_threads = OMB_TRY(read_int<std::uint16_t>(v)); break;
            case 4: s.height = OMB_TRY(read_int<std::uint16_t>(v)); break;
            case 5: s.fps = OMB_TRY(read_int<std::uint16_t>(v)); break;
            case 6:
                // As with the codec, a null bitrate keeps the optional empty, the automatic
                // bitrate of the header.
                if (!v.is_null()) s.bitrate_kbps = OMB_TRY(read_int<std::uint32_t>(v));
                break;
            case 7: s.cut_black_bars = OMB_TRY(read_bool(v)); break;
            case 8: s.screen_aspect_milli = OMB_TRY(read_int<std::uint32_t>(v)); break;
        }
        return {};
    }));
    return s;
}

// Receives the whole "accepted" object, so the "type" member is present too, and it is not among
// these ten names.
Result<StreamInfo> read_info(const Object& value) {
    static constexpr std::array<std::string_view, 10> names = {
        "host", "codec", "encoder", "width", "height", "fps", "automatic", "software_decode", "shared", "report_ms"};
    // Bits 0 to 5 are set, so host, codec, encoder, width, height and fps are required, while
    // automatic, software_decode, shared and report_ms keep their defaults when absent.
    static const std::bitset<10> required("0000111111");  // host .. fps
    StreamInfo info;
    std::bitset<10> present;
    OMB_TRY(wire_json::read_members(value, names, required, present, [&](std::size_t i, const Object& v) -> Status {
        switch (i) {
            case 0: info.host = OMB_TRY(read_string(v)); break;
            case 1: info.codec = OMB_TRY(wire_json::read_codec(v)); break;
            case 2: info.encoder = OMB_TRY(read_string(v)); break;
            case 3: info.width = OMB_TRY(read_int<std::uint32_t>(v)); break;
            case 4: info.height = OMB_TRY(read_int<std::uint32_t>(v)); break;
            case 5: info.fps = OMB_TRY(read_int<std::uint16_t>(v)); break;
            case 6: info.automatic = OMB_TRY(read_bool(v)); break;
            case 7: info.software_decode = OMB_TRY(read_bool(v)); break;
            case 8: info.shared = OMB_TRY(read_bool(v)); break;
            case 9: info.report_ms = OMB_TRY(read_int<std::uint32_t>(v)); break;
        }
        return {};
    }));
    return info;
}

// Reads a single required string member.
Result<std::string> read_one_string(const Object& value, std::string_view key) {
    // The mask bitset<1>(1) makes the single named member required. Every other member of the
    // object, "type" included, is left to read_members.
    std::string text;
    std::bitset<1> present;
    OMB_TRY(wire_json::read_members(value, std::array<std::string_view, 1>{key}, std::bitset<1>(1), present,
                                    [&](std::size_t, const Object& v) -> Status {
                                        text = OMB_TRY(read_string(v));
                                        return {};
                                    }));
    return text;
}

// Each word list is built once on first use and only feeds the error text for an unknown "type"
// value.
const std::string& hello_words() {
    static const std::string words = wire_json::word_list({"pair", "stream"});
    return words;
}
const std::string& reply_words() {
    static const std::string words = wire_json::word_list({"pair-ready", "pair-allowed", "accepted", "rejected"});
    return words;
}
const std::string& guest_event_words() {
    static const std::string words = wire_json::word_list({"keyframe", "report", "input", "timed-input"});
    return words;
}
const std::string& host_event_words() {
    static const std::string words = wire_json::word_list({"rumble", "ending"});
    return words;
}

}  // namespace

// Same member writer as the wire form, but into a json::Value, whose key order the header gives as
// sorted.
json::Value StreamSettings::to_value() const {
    json::Value o = json::Value::object();
    write_settings(*this, o);
    return o;
}

json::Value StreamInfo::to_value() const {
    json::Value o = json::Value::object();
    write_info(*this, o);
    return o;
}

// Strings pass through json::dump, so the log shows them quoted and escaped, and the codec uses
// its display name rather than its wire name.
std::string StreamInfo::debug_text() const {
    std::ostringstream out;
    out << "StreamInfo { host: " << json::dump(json::Value(host)) << ", codec: " << codec::display_name(codec)
        << ", encoder: " << json::dump(json::Value(encoder)) << ", width: " << width << ", height: " << height
        << ", fps: " << fps << ", automatic: " << (automatic ? "true" : "false")
        << ", software_decode: " << (software_decode ? "true" : "false") << ", shared: " << (shared ? "true" : "false")
        << ", report_ms: " << report_ms << " }";
    return out.str();
}

// Hello

std::string Hello::encode() const {
    // Anything that is not a Pair must be a Stream: std::get would throw only if the variant were
    // valueless.
    Object o;
    if (const auto* pair = std::get_if<Pair>(&value)) {
        o = tagged("pair");
        o["name"] = pair->name;
    } else {
        const auto& stream = std::get<Stream>(value);
        o = tagged("stream");
        o["name"] = stream.name;
        Object settings = Object::object();
        // The settings nest under their own key, unlike the flattened StreamInfo of an "accepted"
        // Reply.
        write_settings(stream.settings, settings);
        o["settings"] = std::move(settings);
    }
    return wire_json::write(o);
}

// Parsing, tag reading and the member reads each end decoding with their own error. A tag outside
// "pair" and "stream" is answered with the list of known words.
Result<Hello> Hello::decode(std::string_view body) {
    const Object value = OMB_TRY(wire_json::parse(body));
    const std::string_view type = OMB_TRY(wire_json::read_tag(value, "type", "internally tagged enum Hello"));
    if (type == "pair") return Hello{Pair{OMB_TRY(read_one_string(value, "name"))}};
    if (type == "stream") {
        Stream stream;
        std::bitset<2> present;
        // The mask 3 sets bits 0 and 1, so both "name" and "settings" are required.
        OMB_TRY(wire_json::read_members(value, std::array<std::string_view, 2>{"name", "settings"}, std::bitset<2>(3),
                                        present, [&](std::size_t i, const Object& v) -> Status {
                                            if (i == 0) stream.name = OMB_TRY(read_string(v));
                                            else stream.settings = OMB_TRY(read_settings(v));
                                            return {};
                                        }));
        return Hello{std::move(stream)};
    }
    return wire_json::unknown_variant(type, hello_words());
}

// Reply

std::string Reply::encode() const {
    // The branches are chosen at compile time by the alternative's type, and the final else covers
    // only Rejected among the four alternatives.
    Object o;
    std::visit(
        [&o](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, PairReady>) {
                o = tagged("pair-ready");
                o["host"] = r.host;
            } else if constexpr (std::is_same_v<T, PairAllowed>) {
                o = tagged("pair-allowed");
            } else if constexpr (std::is_same_v<T, Accepted>) {
                o = tagged("accepted");
                // Flattens the info members into the tagged object. read_info reads them back from
                // that same object.
                write_info(r.info, o);
            } else {
                o = tagged("rejected");
                o["reason"] = r.reason;
            }
        },
        value);
    return wire_json::write(o);
}

// Each tag maps to one alternative. "pair-allowed" carries nothing, so its other members, if any,
// are never looked at.
Result<Reply> Reply::decode(std::string_view body) {
    const Object value = OMB_TRY(wire_json::parse(body));
    const std::string_view type = OMB_TRY(wire_json::read_tag(value, "type", "internally tagged enum Reply"));
    if (type == "pair-ready") return Reply{PairReady{OMB_TRY(read_one_string(value, "host"))}};
    if (type == "pair-allowed") return Reply{PairAllowed{}};
    if (type == "accepted") return Reply{Accepted{OMB_TRY(read_info(value))}};
    if (type == "rejected") return Reply{Rejected{OMB_TRY(read_one_string(value, "reason"))}};
    return wire_json::unknown_variant(type, reply_words());
}

// GuestEvent

json::Ordered GuestEvent::to_json() const {
    // Keyframe is the tag alone. Report and Input flatten their members beside "type", while
    // TimedInput nests its event under "event" next to sent_us.
    Object o;
    std::visit(
        [&o](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Keyframe>) {
                o = tagged("keyframe");
            } else if constexpr (std::is_same_v<T, Report>) {
                o = tagged("report");
                // The report's members go directly into the tagged object, which is why from_json
                // hands the whole object to fec::read_link_report.
                fec::write_members(e.report, o);
            } else if constexpr (std::is_same_v<T, Input>) {
                o = tagged("input");
                input::write_members(e.event, o);
            } else {
                o = tagged("timed-input");
                o["event"] = input::to_json(e.event);
                o["sent_us"] = e.sent_us;
            }
        },
        value);
    return o;
}

// Text form for the control stream. PadDatagram uses to_json instead, to embed the same object
// inside its own.
std::string GuestEvent::encode() const { return wire_json::write(to_json()); }

// Takes an already parsed value so that PadDatagram::decode can pass its nested "event" member
// without a second parse.
Result<GuestEvent> GuestEvent::from_json(const json::Ordered& value) {
    const std::string_view type = OMB_TRY(wire_json::read_tag(value, "type", "internally tagged enum GuestEvent"));
    if (type == "keyframe") return GuestEvent{Keyframe{}};
    if (type == "report") return GuestEvent{Report{OMB_TRY(fec::read_link_report(value))}};
    if (type == "input") return GuestEvent{Input{OMB_TRY(input::from_json(value))}};
    if (type == "timed-input") {
        TimedInput timed;
        std::bitset<2> present;
        // Mask 3 makes both members required: a timed input without its send time is refused
        // rather than given 0.
        OMB_TRY(wire_json::read_members(value, std::array<std::string_view, 2>{"event", "sent_us"}, std::bitset<2>(3),
                                        present, [&](std::size_t i, const Object& v) -> Status {
                                            if (i == 0) timed.event = OMB_TRY(input::from_json(v));
                                            else timed.sent_us = OMB_TRY(read_int<std::uint64_t>(v));
                                            return {};
                                        }));
        return GuestEvent{std::move(timed)};
    }
    return wire_json::unknown_variant(type, guest_event_words());
}

Result<GuestEvent> GuestEvent::decode(std::string_view body) {
    const Object value = OMB_TRY(wire_json::parse(body));
    return from_json(value);
}

// Returns a pointer into this event's own variant. It stays valid only while the event lives and
// holds the same alternative.
const input::InputEvent* GuestEvent::input_event() const {
    if (const auto* plain = std::get_if<Input>(&value)) return &plain->event;
    if (const auto* timed = std::get_if<TimedInput>(&value)) return &timed->event;
    return nullptr;
}

// HostEvent

std::string HostEvent::encode() const {
    Object o;
    if (const auto* rumble = std::get_if<Rumble>(&value)) {
        o = tagged("rumble");
        o["pad"] = rumble->pad;
        o["low"] = rumble->low;
        o["high"] = rumble->high;
    } else {
        o = tagged("ending");
        o["reason"] = std::get<Ending>(value).reason;
    }
    return wire_json::write(o);
}

Result<HostEvent> HostEvent::decode(std::string_view body) {
    const Object value = OMB_TRY(wire_json::parse(body));
    const std::string_view type = OMB_TRY(wire_json::read_tag(value, "type", "internally tagged enum HostEvent"));
    if (type == "rumble") {
        Rumble rumble;
        std::bitset<3> present;
        // The mask 7 sets all three bits, so pad, low and high are all required.
        OMB_TRY(wire_json::read_members(value, std::array<std::string_view, 3>{"pad", "low", "high"}, std::bitset<3>(7),
                                        present, [&](std::size_t i, const Object& v) -> Status {
                                            if (i == 0) rumble.pad = OMB_TRY(read_int<std::uint8_t>(v));
                                            else if (i == 1) rumble.low = OMB_TRY(read_int<std::uint16_t>(v));
                                            else rumble.high = OMB_TRY(read_int<std::uint16_t>(v));
                                            return {};
                                        }));
        return HostEvent{rumble};
    }
    if (type == "ending") return HostEvent{Ending{OMB_TRY(read_one_string(value, "reason"))}};
    return wire_json::unknown_variant(type, host_event_words());
}

// PadDatagram

std::string PadDatagram::encode() const {
    // The counter precedes the event, and the event is nested as the full tagged object of
    // GuestEvent::to_json.
    Object o = Object::object();
    o["seq"] = seq;
    o["event"] = event.to_json();
    return wire_json::write(o);
}

Result<PadDatagram> PadDatagram::decode(std::string_view body) {
    const Object value = OMB_TRY(wire_json::parse(body));
    // This value is the top-level datagram, which no tag reader checks, hence the explicit object
    // check.
    if (!value.is_object()) return wire_json::invalid_type(value, "struct PadDatagram");
    PadDatagram datagram;
    std::bitset<2> present;
    OMB_TRY(wire_json::read_members(value, std::array<std::string_view, 2>{"seq", "event"}, std::bitset<2>(3), present,
                                    [&](std::size_t i, const Object& v) -> Status {
                                        if (i == 0) datagram.seq = OMB_TRY(read_int<std::uint64_t>(v));
                                        else datagram.event = OMB_TRY(GuestEvent::from_json(v));
                                        return {};
                                    }));
    return datagram;
}

// Two steps: input_event yields null for keyframes and reports, and get_if yields null for an
// input event that is not a PadEvent.
const input::PadEvent* PadDatagram::pad_event() const {
    const auto* event = this->event.input_event();
    return event ? std::get_if<input::PadEvent>(event) : nullptr;
}

// Measures the name as a quoted, escaped JSON string, the form it takes inside a message. For
// example "ab" gives 4 bytes, and the result is meant to be checked against max_name_json_bytes.
std::size_t name_json_bytes(std::string_view name) { return json::dump(json::Value(std::string(name))).size(); }

}  // namespace ombrafell_stream::net::control
