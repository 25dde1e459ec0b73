/*
 * Checks the streaming tuning rules against tables of inputs and expected results. The rules cover
 * which addresses count as the home network, the frame-rate cap, the report interval, and bitrate
 * floors, starts and maxima. They also cover how a codec is chosen for a new stream or a joining
 * guest, including the exact refusal messages. Many cases sit on the edge of a range or feed
 * overflowing or invalid input.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream/tuning.hpp"

namespace ombrafell_stream::tuning {
namespace {

using codec::Codec;

bool local(const std::string& text) {
    if (text.find(':') == std::string::npos) {
        std::array<std::uint8_t, 4> a{};
        EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), a.data()), 1) << text;
        return is_local_v4(a);
    }
    std::array<std::uint8_t, 16> a{};
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), a.data()), 1) << text;
    return is_local_v6(a);
}

TEST(TuningRulesHomeNetwork, LocalAndInternetAddresses) {
    for (const char* address : {"10.1.2.3", "172.31.0.1", "172.16.0.0", "192.168.1.1", "169.254.0.5", "127.0.0.1",
                                "::1", "fd00::1", "fc00::", "fe80::1", "febf::1", "::ffff:192.168.0.2"}) {
        EXPECT_TRUE(local(address)) << address;
    }
    for (const char* address : {"172.32.0.1", "172.15.255.255", "100.64.0.1", "8.8.8.8", "192.169.0.1", "2001:db8::1",
                                "fec0::1", "::", "::2", "::ffff:8.8.8.8", "::192.168.0.2", "64:ff9b::c0a8:1"}) {
        EXPECT_FALSE(local(address)) << address;
    }
}

TEST(TuningRulesFrameRate, CapsTheRequest) {
    struct Case {
        std::uint16_t max_fps;
        std::uint32_t requested;
        std::optional<std::uint32_t> option;
        std::uint32_t expected;
    };
    // The expectations fit one rule: take the option when given, else the request, cap it at
    // max_fps and raise it to at least 1. So 240 becomes 120, an option of 90 under a cap of 30
    // becomes 30, and a cap or option of 0 still yields 1.
    const Case cases[] = {
        {120, 0, std::nullopt, 1}, {120, 240, std::nullopt, 120},
        {120, 240, 60, 60},        {120, 59, std::nullopt, 59},
        {0, 60, std::nullopt, 1},  {120, 60, 0, 1},
        {30, 60, 90, 30},          {65535, 0xFFFFFFFF, std::nullopt, 65535},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stream_fps(FrameRateTuning{c.max_fps}, c.requested, c.option), c.expected)
            << c.max_fps << " " << c.requested;
    }
}

TEST(TuningRulesReportInterval, AtLeastTenMilliseconds) {
    Tuning t = Tuning::defaults();
    // The shipped interval is 100 ms, and anything below 10, including 0, is announced as 10.
    EXPECT_EQ(announced_report_ms(t), 100u);
    t.report_ms = 5;
    EXPECT_EQ(announced_report_ms(t), 10u);
    t.report_ms = 0;
    EXPECT_EQ(announced_report_ms(t), 10u);
}

TEST(TuningRulesBitrate, FloorsStartsAndMaxima) {
    const BitrateTuning shipped = Tuning::defaults().bitrate;
    // These fit pixels per second times 0.3, 0.2 and 0.16 bits for h264, hevc and av1, in kbit/s
    // with the fraction dropped: 1920 x 1080 x 60 is 124,416,000, and times 0.3 divided by 1000
    // gives 37,324.
    EXPECT_EQ(max_kbps(shipped, Codec::h264, 1920, 1080, 60), 37324u);
    EXPECT_EQ(max_kbps(shipped, Codec::hevc, 1920, 1080, 60), 24883u);
    EXPECT_EQ(max_kbps(shipped, Codec::av1, 1920, 1080, 60), 19906u);
    // PyroWave uses 2 bits per pixel: 124,416 x 2 is 248,832. At 4K120 the same rule gives
    // 1,990,656, cut to 300000; 640 x 360 x 30 gives 13,824, raised to the PyroWave floor of
    // 100000.
    EXPECT_EQ(max_kbps(shipped, Codec::pyrowave, 1920, 1080, 60), 248832u);
    EXPECT_EQ(max_kbps(shipped, Codec::pyrowave, 3840, 2160, 120), 300000u);  // the PyroWave bound
    EXPECT_EQ(max_kbps(shipped, Codec::pyrowave, 640, 360, 30), 100000u);
    EXPECT_EQ(max_kbps(shipped, Codec::h264, 64, 8, 1), 5000u);  // never below the floor
    // Inputs whose product overflows saturate at the type's maximum rather than wrapping.
    EXPECT_EQ(max_kbps(shipped, Codec::h264, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFFu);

    BitrateTuning odd = shipped;
    odd.max_pyrowave_kbps = 50000;  // below the floor: the floor is the maximum
    EXPECT_EQ(max_kbps(odd, Codec::pyrowave, 1920, 1080, 60), 100000u);
    // A negative or NaN bits-per-pixel gives no usable estimate, so the maximum falls to the h264
    // floor of 5000.
    odd.max_bits_per_pixel_h264 = -1.0;
    EXPECT_EQ(max_kbps(odd, Codec::h264, 1920, 1080, 60), 5000u);
    odd.max_bits_per_pixel_h264 = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(max_kbps(odd, Codec::h264, 1920, 1080, 60), 5000u);

    EXPECT_EQ(floor_kbps(shipped, Codec::hevc), 5000u);
    EXPECT_EQ(floor_kbps(shipped, Codec::pyrowave), 100000u);
    BitrateTuning split = shipped;
    // For h264 and av1 the start follows the home flag. PyroWave's start of 150000 is not taken
    // from start_internet_kbps.
    split.start_lan_kbps = 30000;
    split.start_internet_kbps = 10000;
    EXPECT_EQ(start_kbps(split, Codec::h264, true), 30000u);
    EXPECT_EQ(start_kbps(split, Codec::av1, false), 10000u);
    EXPECT_EQ(start_kbps(split, Codec::pyrowave, false), 150000u);

    // For PyroWave the rate-control copy raises min_kbps to the PyroWave floor and keeps every
    // other field, while hevc gets the tuning unchanged.
    const BitrateTuning copy = for_rate_control(shipped, Codec::pyrowave);
    EXPECT_EQ(copy.min_kbps, 100000u);
    EXPECT_EQ(copy.max_pyrowave_kbps, shipped.max_pyrowave_kbps);
    EXPECT_EQ(for_rate_control(shipped, Codec::hevc), shipped);
}

TEST(TuningRulesBitrate, FirstBitrateOfAnAutomaticStream) {
    const BitrateTuning shipped = Tuning::defaults().bitrate;
    BitrateTuning split = shipped;
    split.start_lan_kbps = 30000;
    split.start_internet_kbps = 8000;
    struct Case {
        const BitrateTuning* tuning;
        Codec codec;
        bool home;
        std::uint32_t height, fps;
        std::uint32_t expected;
    };
    // These fit one rule: take the start for the network, lower it to the estimate, then raise it
    // to the floor. The width is 16:9 of the height with the fraction dropped, so 480 gives 853.
    // At 1080p60 the h264 estimate of 37,324 exceeds the start of 20000, so the start wins.
    // PyroWave at 720p30 gives 1280 x 720 x 30 x 2, or 55,296, raised to 100000. Overflowing sizes
    // saturate and keep the start, and 0 x 0 falls to the floor.
    const Case cases[] = {
        {&shipped, Codec::h264, true, 1080, 60, 20000},  // the start, below the estimate
        {&shipped, Codec::hevc, false, 480, 30, 5000},   // 853 x 480 x 30 x 0.2 is 2456: the floor
        {&shipped, Codec::h264, true, 720, 30, 8294},    // 1280 x 720 x 30 x 0.3
        {&split, Codec::h264, true, 1080, 60, 30000},
        {&split, Codec::h264, false, 1080, 60, 8000},
        {&shipped, Codec::pyrowave, false, 1080, 60, 150000},
        {&shipped, Codec::pyrowave, true, 720, 30, 100000},  // 55 Mbit/s raised to the PyroWave floor
        {&shipped, Codec::h264, true, 0xFFFFFFFF, 0xFFFFFFFF, 20000},
        {&shipped, Codec::h264, true, 0, 0, 5000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_bitrate_kbps(*c.tuning, c.codec, c.home, c.height, c.fps), c.expected)
            << codec::name(c.codec) << " " << c.height << "p" << c.fps << " home " << c.home;
    }
}

// Builds CodecTuning in field order: priority list, software AV1 policy, minimum CPU threads for
// software AV1, PyroWave policy.
CodecTuning codec_tuning(std::vector<Codec> priority, SoftwareAv1 av1, std::uint16_t threads, PyroWavePolicy pyro) {
    return CodecTuning{std::move(priority), av1, threads, pyro};
}

TEST(TuningRulesCodec, Candidates) {
    const CodecTuning shipped = Tuning::defaults().codec;
    // The tail av1, hevc, h264 follows the priority list each time, duplicates kept. PyroWave
    // stays in the list only under home_network on the home network, and an empty priority leaves
    // just the tail.
    EXPECT_EQ(candidates(shipped, true),
              (std::vector<Codec>{Codec::hevc, Codec::h264, Codec::av1, Codec::hevc, Codec::h264}));
    const auto pyro_first =
        codec_tuning({Codec::pyrowave, Codec::hevc}, SoftwareAv1::internet, 4, PyroWavePolicy::home_network);
    EXPECT_EQ(candidates(pyro_first, true),
              (std::vector<Codec>{Codec::pyrowave, Codec::hevc, Codec::av1, Codec::hevc, Codec::h264}));
    EXPECT_EQ(candidates(pyro_first, false), (std::vector<Codec>{Codec::hevc, Codec::av1, Codec::hevc, Codec::h264}));
    auto manual = pyro_first;
    manual.pyrowave = PyroWavePolicy::manual;
    EXPECT_EQ(candidates(manual, true), (std::vector<Codec>{Codec::hevc, Codec::av1, Codec::hevc, Codec::h264}));
    EXPECT_EQ(candidates(codec_tuning({}, SoftwareAv1::never, 0, PyroWavePolicy::manual), true),
              (std::vector<Codec>{Codec::av1, Codec::hevc, Codec::h264}));
}

TEST(TuningRulesCodec, SoftwareAv1Policy) {
    struct Case {
        SoftwareAv1 policy;
        std::uint16_t min_threads;
        std::optional<Codec> wanted;
        bool lists_av1;
        std::uint16_t threads;
        bool home;
        bool allowed;
    };
    // Internet allows software AV1 only away from home and always allows it anywhere; never
    // refuses it unless the guest asked for AV1 itself. Too few threads refuse it even when asked,
    // while a minimum of 0 admits 0 threads. A guest that does not list AV1 for software decoding
    // is refused.
    const Case cases[] = {
        {SoftwareAv1::internet, 4, std::nullopt, true, 8, false, true},
        {SoftwareAv1::internet, 4, std::nullopt, true, 8, true, false},
        {SoftwareAv1::always, 4, std::nullopt, true, 8, true, true},
        {SoftwareAv1::never, 4, std::nullopt, true, 8, false, false},
        {SoftwareAv1::never, 4, Codec::av1, true, 8, true, true},     // a guest's own choice
        {SoftwareAv1::always, 4, std::nullopt, true, 4, true, true},  // exactly the minimum
        {SoftwareAv1::always, 4, std::nullopt, true, 2, true, false},
        {SoftwareAv1::always, 4, Codec::av1, true, 2, true, false},
        {SoftwareAv1::always, 0, std::nullopt, true, 0, true, true},
        {SoftwareAv1::always, 4, std::nullopt, false, 8, true, false},
    };
    for (const auto& c : cases) {
        GuestCodecs guest;
        guest.wanted = c.wanted;
        if (c.lists_av1) guest.software_decodable = {Codec::av1};
        guest.cpu_threads = c.threads;
        guest.home_network = c.home;
        EXPECT_EQ(software_av1_allowed(codec_tuning({}, c.policy, c.min_threads, PyroWavePolicy::manual), guest),
                  c.allowed)
            << name(c.policy) << " threads " << c.threads << " home " << c.home;
    }
}

TEST(TuningRulesCodec, ChoosingAndJoining) {
    const CodecTuning shipped = Tuning::defaults().codec;
    const auto pyro_home = codec_tuning({Codec::pyrowave, Codec::hevc, Codec::h264}, SoftwareAv1::internet, 4,
                                        PyroWavePolicy::home_network);
    const auto pyro_manual =
        codec_tuning({Codec::pyrowave, Codec::hevc, Codec::h264}, SoftwareAv1::internet, 4, PyroWavePolicy::manual);
    const auto empty_priority = codec_tuning({}, SoftwareAv1::internet, 4, PyroWavePolicy::manual);
    const std::vector<Codec> hevc_h264 = {Codec::hevc, Codec::h264};
    const std::vector<Codec> pyro_hevc = {Codec::pyrowave, Codec::hevc};
    const std::vector<Codec> all = {Codec::h264, Codec::hevc, Codec::av1, Codec::pyrowave};
    const std::vector<Codec> h264_only = {Codec::h264};
    const auto never = codec_tuning({}, SoftwareAv1::never, 4, PyroWavePolicy::manual);
    auto shipped_home = shipped;
    shipped_home.pyrowave = PyroWavePolicy::home_network;

    // Builds GuestCodecs in field order: the codec asked for, hardware-decodable codecs,
    // software-decodable codecs, CPU threads, home network.
    auto guest = [](std::optional<Codec> wanted, std::vector<Codec> hw, std::vector<Codec> sw, std::uint16_t threads,
                    bool home) {
        return GuestCodecs{wanted, std::move(hw), std::move(sw), threads, home};
    };

    struct Case {
        std::string name;
        const CodecTuning* tuning;
        GuestCodecs guest;
        const std::vector<Codec>* encodable;
        std::optional<CodecChoice> expected;
        std::string refusal;
    };
    // The second CodecChoice field is true in these cases exactly where AV1 comes from the guest's
    // software list. The home_network policy does not add PyroWave to the shipped priority. An
    // explicit AV1 on two threads is refused with the not-decodable message.
    const std::vector<Case> cases = {
        {"shipped picks hevc", &shipped, guest({}, {Codec::h264, Codec::hevc}, {}, 8, true), &hevc_h264,
         CodecChoice{Codec::hevc, false}, ""},
        {"software av1 alone is not encodable", &shipped, guest({}, {}, {Codec::av1}, 8, false), &hevc_h264,
         std::nullopt, "the host and this device have no video codec in common"},
        {"software av1 over the internet", &shipped, guest({}, {}, {Codec::av1}, 8, false), &all,
         CodecChoice{Codec::av1, true}, ""},
        {"priority before software av1", &shipped, guest({}, {Codec::h264}, {Codec::av1}, 8, false), &all,
         CodecChoice{Codec::h264, false}, ""},
        {"no software av1 at home", &shipped, guest({}, {}, {Codec::av1}, 8, true), &all, std::nullopt,
         "the host and this device have no video codec in common"},
        {"pyrowave at home", &pyro_home, guest({}, {Codec::pyrowave, Codec::hevc}, {}, 8, true), &pyro_hevc,
         CodecChoice{Codec::pyrowave, false}, ""},
        {"no pyrowave over the internet", &pyro_home, guest({}, {Codec::pyrowave, Codec::hevc}, {}, 8, false),
         &pyro_hevc, CodecChoice{Codec::hevc, false}, ""},
        {"manual pyrowave is never automatic", &pyro_manual, guest({}, {Codec::pyrowave, Codec::hevc}, {}, 8, true),
         &pyro_hevc, CodecChoice{Codec::hevc, false}, ""},
        {"home-network with the shipped priority", &shipped_home,
         guest({}, {Codec::pyrowave, Codec::h264}, {}, 8, true), &all, CodecChoice{Codec::h264, false}, ""},
        {"empty priority falls to the tail", &empty_priority, guest({}, {Codec::h264, Codec::hevc}, {}, 8, true),
         &hevc_h264, CodecChoice{Codec::hevc, false}, ""},
        {"a chosen pyrowave under manual", &pyro_manual, guest(Codec::pyrowave, {Codec::pyrowave}, {}, 8, false),
         &pyro_hevc, CodecChoice{Codec::pyrowave, false}, ""},
        {"a chosen codec both sides handle", &shipped, guest(Codec::hevc, {Codec::hevc}, {}, 8, true), &pyro_hevc,
         CodecChoice{Codec::hevc, false}, ""},
        {"hevc not encodable", &shipped, guest(Codec::hevc, {Codec::hevc}, {}, 8, true), &h264_only, std::nullopt,
         "the host's graphics card cannot encode Hevc; choose another codec or Auto"},
        {"not decodable", &shipped, guest(Codec::pyrowave, {Codec::h264}, {}, 8, true), &all, std::nullopt,
         "this device cannot decode PyroWave; choose another codec or Auto"},
        {"chosen av1 in software under never", &never, guest(Codec::av1, {}, {Codec::av1}, 4, true), &all,
         CodecChoice{Codec::av1, true}, ""},
        {"chosen av1 on two threads", &shipped, guest(Codec::av1, {}, {Codec::av1}, 2, false), &all, std::nullopt,
         "this device cannot decode Av1; choose another codec or Auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = choose_codec(*c.tuning, c.guest, *c.encodable);
        // An ASSERT inside the loop returns from the test, so the cases after a failing one go
        // unchecked; SCOPED_TRACE names the failing case.
        if (c.expected) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), c.refusal);
        }
    }

    // Joining a running stream: its codec, whatever the guest asked for.
    auto joined = join_codec(shipped, guest(Codec::h264, {Codec::h264, Codec::hevc}, {}, 8, true), Codec::hevc);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, (CodecChoice{Codec::hevc, false}));
    // A guest on automatic that cannot decode the running codec is refused with a message naming
    // that codec.
    auto refused = join_codec(shipped, guest({}, {Codec::h264}, {}, 8, true), Codec::hevc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "the host is already streaming Hevc to another guest, which this device cannot decode");
    // PyroWave's home-network rule governs only the automatic pick at the start.
    EXPECT_TRUE(join_codec(pyro_home, guest({}, {Codec::pyrowave}, {}, 8, false), Codec::pyrowave));
    // Software AV1 on joining follows the running stream's policy for a guest on automatic.
    auto av1_home = join_codec(shipped, guest({}, {}, {Codec::av1}, 8, true), Codec::av1);
    // The shipped policy keeps software AV1 from a home-network guest even when joining, and
    // allows it over the internet.
    EXPECT_FALSE(av1_home);
    auto av1_internet = join_codec(shipped, guest({}, {}, {Codec::av1}, 8, false), Codec::av1);
    ASSERT_TRUE(av1_internet);
    EXPECT_EQ(*av1_internet, (CodecChoice{Codec::av1, true}));
}

}  // namespace
}  // namespace ombrafell_stream::tuning
