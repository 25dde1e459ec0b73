// The parts of a guest session that need no host: the graphics card it decodes on, what it
// asks the host for, the note on a shared stream, and the report file.
#include <gtest/gtest.h>

#include "stream/guest/play.hpp"
#include "stream/json.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_stream::guest {
namespace {

using codec::Codec;
using vk::device::PhysicalDeviceInfo;

// Card 0 decodes nothing and card 1 decodes H.264 and HEVC. A given adapter index is taken even if
// that card decodes nothing. An index past the list, or no card that decodes, fails. With no
// index, the first card with decode codecs wins.
TEST(PlayCard, AdapterNamesTheCardElseTheFirstThatDecodes) {
    const std::vector<PhysicalDeviceInfo> cards = {
        {0, "Display only", std::nullopt, {}, {}},
        {1, "Decoder", std::nullopt, {Codec::h264, Codec::hevc}, {}},
    };
    // chosen is the index expected, or nullopt when choose_card must fail.
    struct Case {
        const char* name;
        std::vector<PhysicalDeviceInfo> cards;
        std::optional<std::uint32_t> adapter;
        std::optional<std::uint32_t> chosen;
    };
    const Case cases[] = {
        {"first that decodes", cards, std::nullopt, 1},
        {"adapter given", cards, 1, 1},
        {"adapter without decoding is still the one asked for", cards, 0, 0},
        {"adapter 7 of two", cards, 7, std::nullopt},
        {"nothing decodes", {cards[0]}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto card = choose_card(c.cards, c.adapter);
        if (c.chosen) {
            ASSERT_TRUE(card) << c.name;
            EXPECT_EQ(card->index, *c.chosen) << c.name;
        } else {
            ASSERT_FALSE(card) << c.name;
            // An out-of-range adapter and a list where nothing decodes end in the same message, so
            // the program's error line can name one cause.
            EXPECT_EQ(card.error().to_string(), no_graphics_card_message) << c.name;
        }
    }
}

// Runs the built engine as a child process with an adapter index that no machine has here. The
// first line on standard output must already be the JSON error event, with exit status 1.
TEST(PlayProgram, AnAdapterThatIsNotThereEndsWithTheErrorLineBeforeConnecting) {
    ombrafell_test::TempDir dir;
    ombrafell_test::ProcessOptions options;
    // HOME points at the temporary directory, as --data-dir does, so the run reads and writes
    // nothing of the user's.
    options.env = {{"HOME", dir.path()}};
    auto r = ombrafell_test::run_process(ombrafell_test::engine_path(),
                                         {"--data-dir", dir.path(), "play", "127.0.0.1:9", "--adapter", "7"}, options);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    // Only the first stdout line is parsed; find returns npos without a newline, and substr then
    // takes the whole output.
    auto line = json::parse(r.out.substr(0, r.out.find('\n')));
    ASSERT_TRUE(line) << r.out;
    EXPECT_EQ((*line)["event"], "error");
    EXPECT_EQ((*line)["message"], no_graphics_card_message);
}

TEST(PlaySettings, AskForWhatWasGivenElseWhatTheScreenShows) {
    PlayOptions options;
    const windows::window::ScreenMode screen{2560, 1440, 144};
    // Default options leave codec and bitrate unset, so the request carries nullopt for the host
    // to choose. Height and fps come from the 2560x1440 screen at 144 Hz; 8 is passed on as
    // cpu_threads.
    auto settings = stream_settings(options, {Codec::h264, Codec::pyrowave}, true, 8, screen);
    EXPECT_EQ(settings.codec, std::nullopt);
    EXPECT_EQ(settings.decodable, (std::vector<Codec>{Codec::h264, Codec::pyrowave}));
    // With the third argument true, AV1 is offered for software decoding although the hardware
    // list lacks it.
    EXPECT_EQ(settings.software_decodable, (std::vector<Codec>{Codec::av1}));
    EXPECT_EQ(settings.cpu_threads, 8);
    EXPECT_EQ(settings.height, 1440);
    EXPECT_EQ(settings.fps, 144);
    EXPECT_EQ(settings.bitrate_kbps, std::nullopt);
    EXPECT_TRUE(settings.cut_black_bars);
    // The screen aspect in thousandths: 2560 * 1000 / 1440 = 1777.7, truncated to 1777.
    EXPECT_EQ(settings.screen_aspect_milli, 1777u);

    options.codec = Codec::hevc;
    options.height = 720;
    options.fps = 30;
    options.mbps = 20;
    options.keep_black_bars = true;
    // What the options give overrides the screen. With the third argument false,
    // software_decodable stays empty. 20 Mbit/s becomes 20000 kbps, and keep_black_bars turns off
    // cut_black_bars.
    settings = stream_settings(options, {}, false, 1, screen);
    EXPECT_EQ(settings.codec, Codec::hevc);
    EXPECT_TRUE(settings.software_decodable.empty());
    EXPECT_EQ(settings.height, 720);
    EXPECT_EQ(settings.fps, 30);
    EXPECT_EQ(settings.bitrate_kbps, 20000u);
    EXPECT_FALSE(settings.cut_black_bars);
}

TEST(PlaySharedNote, ListsWhatTheSharedStreamDoesNotGive) {
    // Width 1920, height 1080 and 60 fps are what the notes below quote back.
    net::control::StreamInfo info{"Host", Codec::hevc, "hevc_vulkan", 1920, 1080, 60};
    info.automatic = true;
    info.shared = true;
    struct Case {
        const char* name;
        PlayOptions options;
        bool shared;
        std::optional<std::string> note;
    };
    PlayOptions asked_720p_20;
    asked_720p_20.height = 720;
    asked_720p_20.fps = 60;
    asked_720p_20.mbps = 20;
    PlayOptions asked_720p_30;
    asked_720p_30.height = 720;
    asked_720p_30.fps = 30;
    PlayOptions asked_av1;
    asked_av1.codec = Codec::av1;
    asked_av1.height = 1080;
    // A note lists only asks the shared stream does not meet: 720p against 1080, 30 fps against
    // 60, a fixed 20 Mbit/s against the automatic rate, and AV1 against HEVC. The asked 60 fps and
    // 1080 height match, so they are not named. An unshared stream gives no note.
    const Case cases[] = {
        {"height and fixed rate", asked_720p_20, true, "Shared stream: 1920x1080, 60 fps (you asked 720p, 20 Mbit/s)"},
        {"height and fps", asked_720p_30, true, "Shared stream: 1920x1080, 60 fps (you asked 720p, 30 fps)"},
        {"codec", asked_av1, true, "Shared stream: 1920x1080, 60 fps (you asked Av1)"},
        {"all met", PlayOptions{}, true, std::nullopt},
        {"not shared", asked_720p_20, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // info is reused across cases, so shared is set again for each one.
        info.shared = c.shared;
        EXPECT_EQ(shared_note(info, c.options), c.note) << c.name;
    }
    info.shared = true;
    // With the host's rate fixed, default options, which ask for automatic bitrate, now get a
    // note.
    info.automatic = false;
    EXPECT_EQ(shared_note(info, PlayOptions{}), "Shared stream: 1920x1080, 60 fps (you asked automatic bitrate)");
}

TEST(PlayReport, PrettySortedObjectWithTheSessionsFigures) {
    net::control::StreamInfo info{"Host", Codec::h264, "libx264", 1280, 720, 60};
    stats::StageTimes stages;
    // Two samples of total, so its count is 2; host also has samples, while decode has none.
    stages.total = {20'000, 30'000};
    stages.host = {5'000, 7'000};
    const auto text = report_text(4, info, "MAILBOX", stages);
    // Pretty-printed with a two-space indent and no trailing newline.
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
    EXPECT_NE(text.back(), '\n');
    // parse_ordered keeps the keys in written order, so the key lists below check that the writer
    // sorts them.
    auto parsed = json::parse_ordered(text);
    ASSERT_TRUE(parsed);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"frames_lost", "info", "present_mode", "stages"}));
    EXPECT_EQ((*parsed)["frames_lost"], 4);
    EXPECT_EQ((*parsed)["present_mode"], "MAILBOX");
    EXPECT_EQ((*parsed)["info"]["encoder"], "libx264");
    std::vector<std::string> stage_keys, summary_keys;
    for (const auto& [key, value] : (*parsed)["stages"].items()) stage_keys.push_back(key);
    for (const auto& [key, value] : (*parsed)["stages"]["total"].items()) summary_keys.push_back(key);
    // Every stage appears even without samples, as decode's count of 0 shows.
    EXPECT_EQ(stage_keys, (std::vector<std::string>{"decode", "display", "host", "network", "total"}));
    EXPECT_EQ(summary_keys, (std::vector<std::string>{"count", "max_ms", "mean_ms", "p50_ms", "p95_ms", "p99_ms"}));
    EXPECT_EQ((*parsed)["stages"]["total"]["count"], 2);
    EXPECT_EQ((*parsed)["stages"]["decode"]["count"], 0);
}

}  // namespace
}  // namespace ombrafell_stream::guest
