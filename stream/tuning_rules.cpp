// The rules the server applies with a stream's tuning: the home network, the frame rate, the
// bitrates and the codec.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "stream/tuning.hpp"

namespace ombrafell_stream::tuning {

// Tests the IPv4 ranges 10/8, 172.16/12 (second byte 16 to 31, through the 0xF0 mask), 192.168/16,
// loopback 127/8 and link-local 169.254/16, with the first octet in a[0].
bool is_local_v4(const std::array<std::uint8_t, 4>& a) {
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) || a[0] == 127 ||
           (a[0] == 169 && a[1] == 254);
}

bool is_local_v6(const std::array<std::uint8_t, 16>& a) {
    const bool prefix_zero = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; });
    if (prefix_zero && a[10] == 0xFF && a[11] == 0xFF) return is_local_v4({a[12], a[13], a[14], a[15]});
    // The IPv6 loopback ::1.
    if (prefix_zero && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 1) return true;
    if ((a[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // fe80::/10
    return false;
}

// The reporting interval sent to the peer is never below 10 ms, so a report_ms of 0 is announced
// as 10.
std::uint32_t announced_report_ms(const Tuning& tuning) { return std::max<std::uint32_t>(tuning.report_ms, 10); }

// The option can only lower the tuning's cap, and a cap of 0 becomes 1. For example, max_fps 120
// with option 60 and a request of 144 gives 60, and a request of 0 gives 1.
std::uint32_t stream_fps(const FrameRateTuning& tuning, std::uint32_t requested_fps,
                         std::optional<std::uint32_t> max_fps_option) {
    std::uint32_t cap = tuning.max_fps;
    if (max_fps_option) cap = std::min(cap, *max_fps_option);
    cap = std::max<std::uint32_t>(cap, 1);
    return std::clamp<std::uint32_t>(requested_fps, 1, cap);
}

namespace {

double bits_per_pixel(const BitrateTuning& t, codec::Codec c) {
    switch (c) {
        case codec::Codec::h264: return t.max_bits_per_pixel_h264;
        case codec::Codec::hevc: return t.max_bits_per_pixel_hevc;
        case codec::Codec::av1: return t.max_bits_per_pixel_av1;
        case codec::Codec::pyrowave: return t.max_bits_per_pixel_pyrowave;
    }
    // Reached only for a value outside the four enumerators, which then gets the H.264 figure.
    return t.max_bits_per_pixel_h264;
}

// Floating point to u32: negative and NaN give 0, above the range its largest value, the
// fraction dropped.
std::uint32_t saturate_u32(double v) {
    // Written as !(v > 0) so that NaN, which compares false with everything, takes this branch
    // together with 0 and negatives.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// The codec's maximum for a pixel rate, before the group's bounds.
std::uint32_t raw_max_kbps(const BitrateTuning& t, codec::Codec c, double pixels_per_second) {
    // Pixels per second times bits per pixel gives bit/s, and dividing by 1000 gives kbit/s:
    // 1920×1080×60 = 124,416,000 px/s at 0.1 bit per pixel gives 12,441 kbit/s.
    return saturate_u32(pixels_per_second * bits_per_pixel(t, c) / 1000.0);
}

std::uint32_t bounded_max(const BitrateTuning& t, codec::Codec c, std::uint32_t raw) {
    if (c == codec::Codec::pyrowave) {
        // PyroWave is held between its own floor and ceiling. Using the larger of the two as the
        // ceiling keeps std::clamp's low ≤ high precondition when the ceiling is set below the
        // floor; the floor then wins.
        return std::clamp(raw, t.min_pyrowave_kbps, std::max(t.max_pyrowave_kbps, t.min_pyrowave_kbps));
    }
    // Every other codec gets only the shared floor, with no upper bound applied here.
    return std::max(raw, t.min_kbps);
}

bool contains(const std::vector<codec::Codec>& list, codec::Codec c) {
    return std::find(list.begin(), list.end(), c) != list.end();
}

}  // namespace

std::uint32_t floor_kbps(const BitrateTuning& tuning, codec::Codec c) {
    return c == codec::Codec::pyrowave ? tuning.min_pyrowave_kbps : tuning.min_kbps;
}

std::uint32_t start_kbps(const BitrateTuning& tuning, codec::Codec c, bool home_network) {
    if (c == codec::Codec::pyrowave) return tuning.start_pyrowave_kbps;
    return home_network ? tuning.start_lan_kbps : tuning.start_internet_kbps;
}

std::uint32_t max_kbps(const BitrateTuning& tuning, codec::Codec c, std::uint32_t width, std::uint32_t height,
                       std::uint32_t fps) {
    // The pixel count is formed in 64 bits before the conversion to double, so large sizes cannot
    // wrap in 32-bit arithmetic.
    const double pixels = static_cast<double>(std::uint64_t{width} * height) * fps;
    return bounded_max(tuning, c, raw_max_kbps(tuning, c, pixels));
}

std::uint32_t first_bitrate_kbps(const BitrateTuning& tuning, codec::Codec c, bool home_network,
                                 std::uint32_t requested_height, std::uint32_t fps) {
    // Only a height is known at this point, so the width is taken as 16:9, rounded down: 1080
    // gives 1920 and 720 gives 1280.
    const std::uint64_t width = std::uint64_t{requested_height} * 16 / 9;
    const double pixels = static_cast<double>(fps) * requested_height * static_cast<double>(width);
    const std::uint32_t estimate = bounded_max(tuning, c, raw_max_kbps(tuning, c, pixels));
    // The first bitrate is the lower of the size-based maximum and the configured start, so a
    // small stream never starts above what its pixels allow.
    return std::min(estimate, start_kbps(tuning, c, home_network));
}

BitrateTuning for_rate_control(const BitrateTuning& tuning, codec::Codec c) {
    // Rate control that reads min_kbps from this copy gets the codec's own floor, which for
    // PyroWave is min_pyrowave_kbps.
    BitrateTuning copy = tuning;
    copy.min_kbps = floor_kbps(tuning, c);
    return copy;
}

bool software_av1_allowed(const CodecTuning& tuning, const GuestCodecs& guest) {
    // Software AV1 first needs a guest that can decode AV1 in software and has enough processor
    // threads, whatever the policy says.
    if (!contains(guest.software_decodable, codec::Codec::av1)) return false;
    if (guest.cpu_threads < tuning.software_av1_min_threads) return false;
    if (guest.wanted) return true;  // a guest's own choice is judged by its processor alone
    // Without a choice from the guest, the policy decides: always, or only when the guest is not
    // on the home network.
    return tuning.software_av1 == SoftwareAv1::always ||
           (tuning.software_av1 == SoftwareAv1::internet && !guest.home_network);
}

std::vector<codec::Codec> candidates(const CodecTuning& tuning, bool home_network) {
    // PyroWave stays a candidate only for a home-network guest under the home_network policy.
    const bool pyrowave = home_network && tuning.pyrowave == PyroWavePolicy::home_network;
    std::vector<codec::Codec> out;
    for (codec::Codec c : tuning.priority) {
        if (c != codec::Codec::pyrowave || pyrowave) out.push_back(c);
    }
    // AV1, HEVC and H.264 are added as fallbacks after the priority list. Duplicates do no harm,
    // since choose_codec takes the first match.
    out.insert(out.end(), {codec::Codec::av1, codec::Codec::hevc, codec::Codec::h264});
    return out;
}

Result<CodecChoice> choose_codec(const CodecTuning& tuning, const GuestCodecs& guest,
                                 const std::vector<codec::Codec>& encodable) {
    const bool software = software_av1_allowed(tuning, guest);
    // AV1 also counts as decodable when software AV1 is allowed for this guest.
    auto decodes = [&](codec::Codec c) { return contains(guest.decodable, c) || (c == codec::Codec::av1 && software); };
    if (!guest.wanted) {
        for (codec::Codec c : candidates(tuning, guest.home_network)) {
            // The second field is true when the guest lacks the codec in guest.decodable, so here
            // it can only be true for AV1.
            if (contains(encodable, c) && decodes(c)) return CodecChoice{c, !contains(guest.decodable, c)};
        }
        return Error("the host and this device have no video codec in common");
    }
    const codec::Codec c = *guest.wanted;
    // A codec the guest asked for is never swapped for another; each error names the side that
    // lacks it.
    if (!contains(encodable, c)) {
        return Error(fmt::format("the host's graphics card cannot encode {}; choose another codec or Auto",
                                 codec::display_name(c)));
    }
    if (!decodes(c)) {
        return Error(fmt::format("this device cannot decode {}; choose another codec or Auto", codec::display_name(c)));
    }
    return CodecChoice{c, !contains(guest.decodable, c)};
}

Result<CodecChoice> join_codec(const CodecTuning& tuning, const GuestCodecs& guest, codec::Codec running) {
    // A joining guest must take the codec already running: hardware decoding first, then software
    // AV1 under the same rules as for the first guest.
    if (contains(guest.decodable, running)) return CodecChoice{running, false};
    if (running == codec::Codec::av1 && software_av1_allowed(tuning, guest)) return CodecChoice{running, true};
    return Error(fmt::format("the host is already streaming {} to another guest, which this device cannot decode",
                             codec::display_name(running)));
}

}  // namespace ombrafell_stream::tuning
