// Stream tuning: the host's stream-adaptation settings from "stream-control.toml" in the data
// folder, merged setting by setting over the text the engine ships, and the rules that turn
// them into a stream's codec, frame rate and bitrates.
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/codec.hpp"
#include "stream/error.hpp"

namespace ombrafell_stream::tuning {

inline constexpr std::string_view file_name = "stream-control.toml";
// The first line of every file this engine writes.
inline constexpr std::string_view format_marker = "# stream-control.toml, format 2";

// The full default text of the file, every setting active.
std::string_view shipped_text();
// What is written when the file is missing: the marker, then the shipped text with every
// setting commented out.
std::string fresh_text();

// [bitrate]: where an automatic stream starts, its floor and maximum, and the settings of the
// bitrate control.
struct BitrateTuning {
    std::uint32_t start_lan_kbps = 0;
    std::uint32_t start_internet_kbps = 0;
    std::uint32_t min_kbps = 0;
    double max_bits_per_pixel_h264 = 0;
    double max_bits_per_pixel_hevc = 0;
    double max_bits_per_pixel_av1 = 0;
    double max_bits_per_pixel_pyrowave = 0;
    std::uint32_t min_pyrowave_kbps = 0;
    std::uint32_t max_pyrowave_kbps = 0;
    std::uint32_t start_pyrowave_kbps = 0;
    std::uint32_t baseline_window_ms = 0;
    double overuse_ms = 0;
    std::uint32_t settle_ms = 0;
    double relief_ms = 0;
    std::uint32_t relief_min_ms = 0;
    double loss_percent = 0;
    double decrease_factor = 0;
    double max_step_down = 0;
    double increase_per_second = 0;
    std::uint32_t hold_after_decrease_ms = 0;
    double increase_min_usage = 0;
    double min_change = 0;
    std::uint32_t min_increase_interval_ms = 0;
    std::uint32_t min_decrease_interval_ms = 0;
    double ceiling_share = 0;
    std::uint32_t ceiling_hold_ms = 0;

    friend bool operator==(const BitrateTuning&, const BitrateTuning&) = default;
};

enum class SoftwareAv1 : std::uint8_t { never = 0, internet = 1, always = 2 };
enum class PyroWavePolicy : std::uint8_t { manual = 0, home_network = 1 };

std::string_view name(SoftwareAv1 value);     // "never", "internet", "always"
std::string_view name(PyroWavePolicy value);  // "manual", "home-network"

// [codec]: how a guest on automatic gets its codec.
struct CodecTuning {
    std::vector<codec::Codec> priority;
    SoftwareAv1 software_av1 = SoftwareAv1::never;
    std::uint16_t software_av1_min_threads = 0;
    PyroWavePolicy pyrowave = PyroWavePolicy::manual;

    friend bool operator==(const CodecTuning&, const CodecTuning&) = default;
};

// [resolution]: the settings of the resolution control.
struct ResolutionTuning {
    std::vector<double> scales;
    std::uint32_t min_height = 0;
    double lower_below_bits_per_pixel = 0;
    std::uint32_t lower_after_ms = 0;
    double raise_above_bits_per_pixel = 0;
    std::uint32_t raise_after_ms = 0;

    friend bool operator==(const ResolutionTuning&, const ResolutionTuning&) = default;
};

// [frame_rate]: the host's cap on frames per second.
struct FrameRateTuning {
    std::uint16_t max_fps = 0;

    friend bool operator==(const FrameRateTuning&, const FrameRateTuning&) = default;
};

// [parity]: the parity control, in parity packets per 100 video packets.
struct ParityTuning {
    std::uint16_t start_percent = 0;
    std::uint16_t min_percent = 0;
    std::uint16_t max_percent = 0;
    std::uint16_t step_up = 0;
    std::uint16_t step_down = 0;
    std::uint32_t clean_ms = 0;

    friend bool operator==(const ParityTuning&, const ParityTuning&) = default;
};

struct Tuning {
    std::uint32_t report_ms = 0;
    BitrateTuning bitrate;
    CodecTuning codec;
    ResolutionTuning resolution;
    FrameRateTuning frame_rate;
    ParityTuning parity;

    friend bool operator==(const Tuning&, const Tuning&) = default;

    // The shipped values; touches no file.
    static Tuning defaults();
    // Reads `dir`/stream-control.toml over the shipped values. Never fails: a missing file is
    // written fresh, an unusable one is logged and the shipped values are returned.
    static Tuning load(const std::filesystem::path& dir);
};

// Merges `over` into `base`: tables merge key by key at any depth, every other value (arrays
// included) replaces the one in `base` whole.
void merge(toml::table& base, toml::table&& over);

// Whether every setting that `text` holds is also in `defaults` with an equal value (of the
// same TOML kind). False when either text is not valid TOML.
bool matches_defaults(std::string_view text, std::string_view defaults);

// Reads a whole record from a TOML table, strictly: every field present, no other key, values of
// the declared types and ranges, and a [parity] table whose minimum is not above its maximum.
// Values outside what their settings can mean are not looked at here (see `keep_in_range`).
Result<Tuning> from_table(const toml::table& table);

// A setting whose value lies outside what it can mean, such as a frame-rate cap of 0, a
// percentage above 100, or a number that is not finite.
struct OutOfRange {
    std::string key;       // its dotted key, "frame_rate.max_fps"
    std::string value;     // the value as read
    std::string expected;  // what the setting takes

    friend bool operator==(const OutOfRange&, const OutOfRange&) = default;
};

// Puts every setting outside its range back to its value in `defaults`, and lists them in
// the record's order.
std::vector<OutOfRange> keep_in_range(Tuning& tuning, const Tuning& defaults);

// ---- Rules the server applies with a stream's tuning ----

// Whether an address is on the home network: IPv4 in 10/8, 172.16/12, 192.168/16, 127/8 or
// 169.254/16; IPv6 ::1, fc00::/7, fe80::/10, or IPv4-mapped by the IPv4 rule.
bool is_local_v4(const std::array<std::uint8_t, 4>& address);
bool is_local_v6(const std::array<std::uint8_t, 16>& address);

// The report interval announced to guests: `report_ms`, at least 10.
std::uint32_t announced_report_ms(const Tuning& tuning);

// The stream's frame rate: the guest's request within 1 and the cap (`max_fps`, or the smaller
// of it and the host's --max-fps option when given; a cap of 0 counts as 1).
std::uint32_t stream_fps(const FrameRateTuning& tuning, std::uint32_t requested_fps,
                         std::optional<std::uint32_t> max_fps_option);

// The floor of a codec's bitrate: `min_pyrowave_kbps` for PyroWave, `min_kbps` otherwise.
std::uint32_t floor_kbps(const BitrateTuning& tuning, codec::Codec codec);
// A guest's start value: `start_pyrowave_kbps` for PyroWave, else the home-network or the
// internet start.
std::uint32_t start_kbps(const BitrateTuning& tuning, codec::Codec codec, bool home_network);
// The highest bitrate of a stream of this size and frame rate, by the codec's bits per pixel,
// saturated to u32 and kept within the codec's bounds.
std::uint32_t max_kbps(const BitrateTuning& tuning, codec::Codec codec, std::uint32_t width, std::uint32_t height,
                       std::uint32_t fps);
// The first encoder bitrate of an automatic stream: the start value, at most the maximum
// estimated from the requested height (a 16:9 picture) and the frame rate.
std::uint32_t first_bitrate_kbps(const BitrateTuning& tuning, codec::Codec codec, bool home_network,
                                 std::uint32_t requested_height, std::uint32_t fps);
// The copy of the section that a guest's bitrate control gets: `min_kbps` is the codec's floor.
BitrateTuning for_rate_control(const BitrateTuning& tuning, codec::Codec codec);

// What a guest tells about decoding, as the codec choice reads it.
struct GuestCodecs {
    std::optional<codec::Codec> wanted;            // absent: automatic
    std::vector<codec::Codec> decodable;           // on its graphics card
    std::vector<codec::Codec> software_decodable;  // on its processor
    std::uint16_t cpu_threads = 0;
    bool home_network = false;
};

struct CodecChoice {
    codec::Codec codec = codec::Codec::h264;
    bool software_decode = false;  // the guest decodes it on its processor

    friend bool operator==(const CodecChoice&, const CodecChoice&) = default;
};

// Whether the guest may decode AV1 on its processor.
bool software_av1_allowed(const CodecTuning& tuning, const GuestCodecs& guest);
// The codecs tried for a guest on automatic, in order: `priority` (PyroWave only for a guest on
// the home network under "home-network"), then AV1, HEVC, H.264.
std::vector<codec::Codec> candidates(const CodecTuning& tuning, bool home_network);
// The codec of a new stream, or the refusal the guest is sent.
Result<CodecChoice> choose_codec(const CodecTuning& tuning, const GuestCodecs& guest,
                                 const std::vector<codec::Codec>& encodable);
// Whether a guest can join a stream that runs `running`, judged with the running stream's tuning.
Result<CodecChoice> join_codec(const CodecTuning& tuning, const GuestCodecs& guest, codec::Codec running);

}  // namespace ombrafell_stream::tuning
