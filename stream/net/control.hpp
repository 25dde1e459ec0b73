// The JSON messages of the control stream, and the gamepad datagram's plaintext.
// Writers emit compact JSON with members in declared order and the variant word
// ("type") first; encoding never fails. Readers take members in any order, skip unknown
// ones, refuse a member given twice, fill absent optional members with their defaults
// and refuse absent required ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "stream/codec.hpp"
#include "stream/error.hpp"
#include "stream/fec.hpp"
#include "stream/input.hpp"
#include "stream/json.hpp"

namespace ombrafell_stream::net::control {

// The stream a guest asks for (the "settings" of a "stream" Hello).
struct StreamSettings {
    std::optional<codec::Codec> codec;                // the codec the guest insists on
    std::vector<codec::Codec> decodable;              // decoded by the guest's graphics card
    std::vector<codec::Codec> software_decodable;     // decoded on its processor
    std::uint16_t cpu_threads = 0;
    std::uint16_t height = 0;
    std::uint16_t fps = 0;
    std::optional<std::uint32_t> bitrate_kbps;        // none: automatic bitrate
    bool cut_black_bars = true;
    std::uint32_t screen_aspect_milli = 0;            // width / height * 1000

    bool operator==(const StreamSettings&) const = default;
    // The generic value form (keys sorted).
    json::Value to_value() const;
};

// The stream a host starts or joins for a guest (the members of an "accepted" Reply).
struct StreamInfo {
    std::string host;
    codec::Codec codec = codec::Codec::h264;
    std::string encoder;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t fps = 0;
    bool automatic = false;
    bool software_decode = false;
    bool shared = false;
    std::uint32_t report_ms = 1000;

    bool operator==(const StreamInfo&) const = default;
    // The generic value form (keys sorted).
    json::Value to_value() const;
    // The ten members in declaration order, for the log.
    std::string debug_text() const;
};

// The guest's first frame.
struct Hello {
    struct Pair {  // "pair"
        std::string name;
        bool operator==(const Pair&) const = default;
    };
    struct Stream {  // "stream"
        std::string name;
        StreamSettings settings;
        bool operator==(const Stream&) const = default;
    };
    std::variant<Pair, Stream> value;

    bool operator==(const Hello&) const = default;
    std::string encode() const;
    static Result<Hello> decode(std::string_view body);
};

// The host's answers to a Hello.
struct Reply {
    struct PairReady {  // "pair-ready"
        std::string host;
        bool operator==(const PairReady&) const = default;
    };
    struct PairAllowed {  // "pair-allowed"
        bool operator==(const PairAllowed&) const = default;
    };
    struct Accepted {  // "accepted"
        StreamInfo info;
        bool operator==(const Accepted&) const = default;
    };
    struct Rejected {  // "rejected"
        std::string reason;
        bool operator==(const Rejected&) const = default;
    };
    std::variant<PairReady, PairAllowed, Accepted, Rejected> value;

    bool operator==(const Reply&) const = default;
    std::string encode() const;
    static Result<Reply> decode(std::string_view body);
};

// What a guest sends after "accepted".
struct GuestEvent {
    struct Keyframe {  // "keyframe"
        bool operator==(const Keyframe&) const = default;
    };
    struct Report {  // "report"
        fec::LinkReport report;
        bool operator==(const Report&) const = default;
    };
    struct Input {  // "input"
        input::InputEvent event;
        bool operator==(const Input&) const = default;
    };
    struct TimedInput {  // "timed-input": sent_us is the sending time on the host's clock
        input::InputEvent event;
        std::uint64_t sent_us = 0;
        bool operator==(const TimedInput&) const = default;
    };
    std::variant<Keyframe, Report, Input, TimedInput> value;

    bool operator==(const GuestEvent&) const = default;
    std::string encode() const;
    static Result<GuestEvent> decode(std::string_view body);
    json::Ordered to_json() const;
    static Result<GuestEvent> from_json(const json::Ordered& value);

    // The input event of an "input" or "timed-input" event, else none.
    const input::InputEvent* input_event() const;
};

// What a host sends after "accepted".
struct HostEvent {
    struct Rumble {  // "rumble"
        std::uint8_t pad = 0;
        std::uint16_t low = 0;
        std::uint16_t high = 0;
        bool operator==(const Rumble&) const = default;
    };
    struct Ending {  // "ending"
        std::string reason;
        bool operator==(const Ending&) const = default;
    };
    std::variant<Rumble, Ending> value;

    bool operator==(const HostEvent&) const = default;
    std::string encode() const;
    static Result<HostEvent> decode(std::string_view body);
};

// Room for a device name in the messages that carry one (the Hellos, "pair-ready" and
// "accepted"): its JSON text, quotes and escapes included, may fill the largest frame body
// (64 KiB) but for 1 KiB, which holds the rest of the longest of them.
inline constexpr std::size_t max_name_json_bytes = 65536 - 1024;
// The bytes the name takes in a message.
std::size_t name_json_bytes(std::string_view name);

// The plaintext of a sealed gamepad datagram.
struct PadDatagram {
    std::uint64_t seq = 0;  // one counter per stream for all pads, from 1
    GuestEvent event;       // "input" or "timed-input" carrying a pad event

    bool operator==(const PadDatagram&) const = default;
    std::string encode() const;
    static Result<PadDatagram> decode(std::string_view body);
    // The pad event it carries, or none when its event is not a pad input.
    const input::PadEvent* pad_event() const;
};

}  // namespace ombrafell_stream::net::control
