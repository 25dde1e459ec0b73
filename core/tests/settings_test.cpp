/*
 * Tests the settings record from end to end. The cases cover loading settings.json from a folder
 * and saving it back, and the reading rules that drop bad list entries. They also cover the host
 * command-line arguments, name cleaning, stream validation and conversion to stream options, and
 * upkeep of the host lists. The last group saves under a kill at a random moment, under a
 * file-size limit and under concurrent updates. The SettingsFile fixture gives each test a fresh
 * temporary folder, with helpers that write, read and list the settings.json inside it, and
 * removes the folder afterwards. The tests require that loading returns defaults for a missing or
 * unreadable file and never writes, and that saving leaves either the old file or the new one,
 * whole.
 */
#include "core/settings.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stream/files.hpp"
#include "stream/log.hpp"

namespace ombrafell_core::settings {
namespace {

namespace fs = std::filesystem;
namespace logging = ombrafell_stream::logging;
using namespace std::chrono_literals;

// Reads an expected-output file from the fixtures folder. A failed read records a non-fatal
// failure naming the file and returns an empty string, so the comparison still runs and fails
// visibly.
std::string fixture(const char* name) {
    auto text = ombrafell_stream::files::read_all(fs::path(OMBRAFELL_CORE_FIXTURES) / name);
    EXPECT_TRUE(text) << name;
    return text ? *text : "";
}

// Parses text into a HostAddress for the host-list tests, recording a non-fatal failure that names
// the text when parsing fails.
address::HostAddress host(std::string_view text) {
    auto parsed = address::HostAddress::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.take();
}

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X's in place, so the pattern must be a writable array, and
        // the folder name is read back from it afterwards.
        char pattern[] = "/tmp/ombrafell-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        // The error_code swallows removal errors, so cleanup never fails a test.
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    fs::path file() const { return folder_ / "settings.json"; }
    // Binary mode writes the bytes as given, so the byte-order-mark and empty-file cases reach the
    // loader unchanged.
    void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
    std::string read() const {
        auto text = ombrafell_stream::files::read_all(file());
        // A missing file reads as "<missing>", which no case's text equals, so the empty-file case
        // cannot pass if the file has vanished.
        return text ? *text : "<missing>";
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted before being compared with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder_;
};

TEST_F(SettingsFile, EmptyObjectSavesEveryKeyWithItsDefault) {
    write("{}");
    const Settings loaded = Settings::load(folder_);
    EXPECT_EQ(loaded, Settings{});
    ASSERT_TRUE(loaded.save(folder_));
    // Every key is written with its default value, so the output matches the defaults fixture
    // rather than echoing the "{}" that was loaded.
    EXPECT_EQ(read(), fixture("settings-defaults.json"));
    // Only settings.json may remain, which shows a save leaves no side file behind.
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, ChosenValuesSaveInTheFileForm) {
    Settings s;
    s.stream.optimize_automatically = false;
    s.stream.favor = Favor::quality;
    s.stream.resolution = std::pair(1920u, 1080u);
    s.stream.fps = 120;
    s.stream.bitrate_kbps = 25000;
    s.stream.display_mode = backend::DisplayMode::windowed;
    s.stream.codec = backend::VideoCodec::hevc;
    s.stream.vsync = false;
    s.stream.performance_overlay = true;
    s.stream.unshared_controllers = {"045e:028e"};
    s.stream.cut_black_bars = false;
    s.host_controllers = backend::ControllerEmulation::dual_sense;
    s.recent_hosts = {"living-room.lan", "192.168.1.20"};
    s.paired_hosts = {"192.168.1.20"};
    s.display_name = "Den PC";
    s.host_max_fps = 144;
    s.host_stay_awake = true;
    s.host_auto_allow = true;
    s.no_update_checks = true;
    // The target is two levels of folders that do not exist yet, one with a space in its name, so
    // save must create the missing folders.
    ASSERT_TRUE(s.save(folder_ / "made" / "on save"));
    EXPECT_EQ(ombrafell_stream::files::read_all(folder_ / "made" / "on save" / "settings.json").value(),
              fixture("settings-chosen.json"));
    // Round trip: loading the written file gives back an equal record.
    EXPECT_EQ(Settings::load(folder_ / "made" / "on save"), s);
}

TEST_F(SettingsFile, UnreadableFilesGiveTheDefaultsAndOneWarning) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // Integers are checked against their field's width: 70000 fails the 16-bit hostMaxFps and -1
    // fails the 32-bit bitrate. Only vsync's message allows null. Any one of these errors makes
    // the whole load fall back to defaults, not just the bad field.
    const Case cases[] = {
        {"empty file", "",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
         "'[', '{', or a literal"},
        {"null", "null", "expected an object, found null"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "syntax error at line 1, column 1: a byte-order mark is not allowed"},
        {"repeated key", R"({"hostStayAwake":true,"hostStayAwake":false})", "duplicate field `hostStayAwake`"},
        {"repeated key in stream", R"({"stream":{"fps":30,"fps":30}})", "duplicate field `fps`"},
        {"codec outside its list", R"({"hostStayAwake":true,"stream":{"codec":"vp9"}})",
         "`stream.codec`: unknown word \"vp9\", expected one of \"auto\", \"h264\", \"hevc\", \"av1\", \"pyrowave\""},
        {"hostMaxFps too wide", R"({"hostMaxFps":70000})", "`hostMaxFps`: 70000 is not an unsigned 16-bit number"},
        {"negative number", R"({"stream":{"bitrateKbps":-1}})",
         "`stream.bitrateKbps`: -1 is not an unsigned 32-bit number"},
        {"fraction", R"({"stream":{"fps":59.94}})",
         "`stream.fps`: expected an unsigned 32-bit number, found a floating-point number"},
        {"wrong type", R"({"hostAutoAllow":"yes"})", "`hostAutoAllow`: expected a boolean, found a string"},
        {"vsync of the wrong type", R"({"stream":{"vsync":0}})",
         "`stream.vsync`: expected a boolean or null, found an integer"},
        {"controller word of the wrong type", R"({"hostControllers":1})",
         "`hostControllers`: expected a string, found an integer"},
        {"host that is not a string", R"({"recentHosts":["a.lan",7]})",
         "`recentHosts`: expected an array of strings, found an integer"},
        {"resolution of three", R"({"stream":{"resolution":[1,2,3]}})",
         "`stream.resolution`: expected an array of two numbers, found 3 elements"},
        {"stream not an object", R"({"stream":[]})", "`stream`: expected an object, found an array"},
    };
    for (const auto& c : cases) {
        write(c.text);
        // Each case gets a fresh capture, so the count of one warning applies to that load alone.
        logging::Capture capture;
        EXPECT_EQ(Settings::load(folder_), Settings{}) << c.name;
        const auto warnings = capture.find("ignoring unreadable settings");
        // Exactly one warning per unreadable file; it carries the error text and the file path as
        // fields.
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_EQ(warnings[0].target, "ombrafell_core::settings");
        EXPECT_EQ(warnings[0].field("error"), c.error) << c.name;
        EXPECT_EQ(warnings[0].field("file"), file().string()) << c.name;
        // Loading never writes: the bad file stays as it was.
        EXPECT_EQ(read(), c.text) << c.name;
    }
}

TEST_F(SettingsFile, MissingFileIsSilentAndNothingIsWritten) {
    logging::Capture capture;
    // Neither a folder that does not exist nor a folder without settings.json logs anything.
    EXPECT_EQ(Settings::load(folder_ / "absent"), Settings{});
    EXPECT_EQ(Settings::load(folder_), Settings{});
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(entries().empty());
    // Loading must not create the folder it was pointed at.
    EXPECT_FALSE(fs::exists(folder_ / "absent"));
}

TEST_F(SettingsFile, ReadingRulesAndCleaning) {
    // Unknown keys at both levels are skipped, invalid list entries are dropped one at a time
    // without failing the load, and null leaves an optional unset.
    const std::string text = R"({
        "unknown": {"anything": [1, 2]},
        "hostControllers": "dualshock4",
        "recentHosts": ["a.lan", "bad host", "B.lan", "bad!", "c.lan", "d.lan", "e.lan", "f.lan", "g.lan"],
        "pairedHosts": ["x.lan", "", "y.lan"],
        "displayName": null,
        "hostMaxFps": 0,
        "stream": {"fps": null, "favor": "quality", "unsharedControllers": ["045e:028e", "nope", "+45e:028e"],
                   "extra": true}
    })";
    write(text);
    const Settings s = Settings::load(folder_);
    EXPECT_EQ(s.host_controllers, backend::ControllerEmulation::automatic);
    // Entries are kept as written, without normalising.
    EXPECT_EQ(s.recent_hosts, (std::vector<std::string>{"a.lan", "B.lan", "c.lan", "d.lan", "e.lan"}));
    // The empty string is dropped like any other invalid host.
    EXPECT_EQ(s.paired_hosts, (std::vector<std::string>{"x.lan", "y.lan"}));
    // Zero is kept as stored; only the argument builder turns it into a cap of 1.
    EXPECT_EQ(s.host_max_fps, 0);
    EXPECT_EQ(s.stream.fps, std::nullopt);
    EXPECT_EQ(s.stream.favor, Favor::quality);
    EXPECT_EQ(s.stream.unshared_controllers, (std::vector<std::string>{"045e:028e", "+45e:028e"}));
    // The stream object has no codec key, so the codec keeps its default.
    EXPECT_EQ(s.stream.codec, backend::VideoCodec::auto_);
    // Cleaning happens in memory only; the file on disk keeps its original text.
    EXPECT_EQ(read(), text);

    ASSERT_TRUE(s.save(folder_));
    const std::string saved = read();
    // Unknown keys are not carried into the saved file, at the top level or inside stream.
    EXPECT_EQ(saved.find("unknown"), std::string::npos);
    EXPECT_EQ(saved.find("extra"), std::string::npos);
    EXPECT_EQ(Settings::load(folder_), s);
}

TEST(SettingsArgs, Table) {
    struct Case {
        const char* name;
        std::function<void(Settings&)> set;
        std::vector<std::string> fps, awake, name_args;
    };
    // Caps outside 1 to 240 are clamped: 0 gives 1, while 241 and 1000 give 240. The name is
    // cleaned before use and gives no argument when nothing is left. The 40-character name is cut
    // to 32.
    const Case cases[] = {
        {"defaults", [](Settings&) {}, {}, {}, {}},
        {"fps 0", [](Settings& s) { s.host_max_fps = 0; }, {"--max-fps", "1"}, {}, {}},
        {"fps 1", [](Settings& s) { s.host_max_fps = 1; }, {"--max-fps", "1"}, {}, {}},
        {"fps 240", [](Settings& s) { s.host_max_fps = 240; }, {"--max-fps", "240"}, {}, {}},
        {"fps 241", [](Settings& s) { s.host_max_fps = 241; }, {"--max-fps", "240"}, {}, {}},
        {"fps 1000", [](Settings& s) { s.host_max_fps = 1000; }, {"--max-fps", "240"}, {}, {}},
        {"stay awake", [](Settings& s) { s.host_stay_awake = true; }, {}, {"--stay-awake"}, {}},
        {"name", [](Settings& s) { s.display_name = "  Den PC "; }, {}, {}, {"--name", "Den PC"}},
        {"spaces only", [](Settings& s) { s.display_name = "   \xe3\x80\x80"; }, {}, {}, {}},
        {"tab inside", [](Settings& s) { s.display_name = "Den\tPC"; }, {}, {}, {"--name", "DenPC"}},
        {"40 characters", [](Settings& s) { s.display_name = std::string(40, 'n'); }, {}, {},
         {"--name", std::string(32, 'n')}},
    };
    for (const auto& c : cases) {
        Settings s;
        c.set(s);
        // Default settings give no arguments at all, while an explicit cap of 0 still gives
        // --max-fps 1.
        EXPECT_EQ(s.host_fps_args(), c.fps) << c.name;
        EXPECT_EQ(s.host_awake_args(), c.awake) << c.name;
        EXPECT_EQ(s.name_args(), c.name_args) << c.name;
    }
}

TEST(SettingsCleanName, Table) {
    std::string e_acute_40;
    // Forty two-byte sequences make 80 bytes; the expected result is the first 64 bytes, that is
    // 32 characters, so the 32-character limit counts characters, not bytes.
    for (int i = 0; i < 40; ++i) e_acute_40 += "\xc3\xa9";
    struct Case {
        std::string input;
        std::optional<std::string> name;
    };
    // Names with nothing left after cleaning give nullopt rather than an empty string. Bytes such
    // as 0x01, 0x02 and 0x1b are removed wherever they appear, so "a\x1b[31mb" keeps "[31m", and
    // the spaces then exposed at the ends are trimmed.
    const Case cases[] = {
        {"Den PC", "Den PC"},
        {"", std::nullopt},
        {" \t\n\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80",
         std::nullopt},
        {"\x01\x1f\x7f\xc2\x80\xc2\x9f", std::nullopt},
        {"a\x1b[31mb", "a[31mb"},
        {"\xc2\x85" "Den\xc2\x85", "Den"},
        {"\x01 Den \x02", "Den"},
        {e_acute_40, e_acute_40.substr(0, 64)},
        // The 32nd character is a space: cut, then trimmed again at the end.
        {std::string(31, 'x') + "  tail", std::string(31, 'x')},
        {"\xe2\x80\x8b" "zero-width", "\xe2\x80\x8b" "zero-width"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_name(c.input), c.name) << c.input;
}

TEST(SettingsValidate, Table) {
    struct Case {
        std::function<void(StreamSettings&)> set;
        std::optional<std::string> message;
    };
    // Bounds are inclusive: widths 320 and 7680 and heights 240 and 4320 pass while 319, 7681 and
    // 239 fail. Frame rate 10 passes and 9 and 361 fail. Bitrates 499 and 500001 fail and 500000
    // passes. An unset frame rate is not checked. A bad controller key is quoted with its quote,
    // backslash and tab escaped.
    const Case cases[] = {
        {[](StreamSettings&) {}, std::nullopt},
        {[](StreamSettings& s) { s.resolution = std::pair(319u, 1080u); }, "resolution 319x1080 is out of range"},
        {[](StreamSettings& s) { s.resolution = std::pair(1920u, 239u); }, "resolution 1920x239 is out of range"},
        {[](StreamSettings& s) { s.resolution = std::pair(7681u, 4320u); }, "resolution 7681x4320 is out of range"},
        {[](StreamSettings& s) { s.resolution = std::pair(7680u, 4320u); }, std::nullopt},
        {[](StreamSettings& s) { s.resolution = std::pair(320u, 240u); }, std::nullopt},
        {[](StreamSettings& s) { s.fps = 361; }, "frame rate 361 is out of range"},
        {[](StreamSettings& s) { s.fps = 9; }, "frame rate 9 is out of range"},
        {[](StreamSettings& s) { s.fps = 10; }, std::nullopt},
        {[](StreamSettings& s) { s.fps = std::nullopt; }, std::nullopt},
        {[](StreamSettings& s) { s.bitrate_kbps = 499; }, "bitrate 499 kbps is out of range"},
        {[](StreamSettings& s) { s.bitrate_kbps = 500001; }, "bitrate 500001 kbps is out of range"},
        {[](StreamSettings& s) { s.bitrate_kbps = 500000; }, std::nullopt},
        {[](StreamSettings& s) { s.unshared_controllers = {"045e:028e", "bad\"key\\\t"}; },
         "\"bad\\\"key\\\\\\u{9}\" is not a controller key"},
        // Automatic mode does not stop a stored value from being tested; the first rule wins.
        {[](StreamSettings& s) {
             s.optimize_automatically = true;
             s.resolution = std::pair(100u, 100u);
             s.fps = 1000;
         },
         "resolution 100x100 is out of range"},
    };
    for (const auto& c : cases) {
        StreamSettings s;
        c.set(s);
        // validate returns nullopt for valid settings and otherwise the message of the first rule
        // that fails.
        EXPECT_EQ(s.validate(), c.message);
    }
}

TEST(SettingsToOptions, Table) {
    using backend::StreamOptions;
    using backend::VideoCodec;
    StreamSettings stored;
    stored.resolution = std::pair(2560u, 1440u);
    stored.fps = 144;
    stored.bitrate_kbps = 40000;
    stored.codec = VideoCodec::hevc;
    stored.display_mode = backend::DisplayMode::fullscreen;
    stored.vsync = false;
    stored.performance_overlay = true;
    stored.cut_black_bars = false;
    stored.unshared_controllers = {"045e:028e", "054c:0ce6"};

    StreamOptions common;
    // Fields every case shares: display mode, vsync and controllers pass through, the overlay
    // becomes statistics, and cut_black_bars false becomes keep_black_bars true.
    common.display_mode = backend::DisplayMode::fullscreen;
    common.vsync = false;
    common.statistics = true;
    common.keep_black_bars = true;
    common.unshared_controllers = {"045e:028e", "054c:0ce6"};

    struct Case {
        const char* name;
        bool automatic;
        Favor favor;
        VideoCodec codec;
        StreamOptions expected;
    };
    // In automatic mode resolution, bitrate and codec stay at their StreamOptions defaults.
    // Favouring quality adds only a frame rate of 60; favouring frame rate adds nothing.
    StreamOptions quality = common;
    quality.fps = 60;
    StreamOptions manual = common;
    manual.resolution = stored.resolution;
    manual.fps = 144;
    manual.bitrate_kbps = 40000;
    manual.codec = VideoCodec::hevc;
    // In manual mode a stored av1 codec is passed on as auto_, while hevc passes through
    // unchanged.
    StreamOptions manual_av1 = manual;
    manual_av1.codec = VideoCodec::auto_;
    const Case cases[] = {
        {"automatic, frame rate", true, Favor::frame_rate, VideoCodec::hevc, common},
        {"automatic, quality", true, Favor::quality, VideoCodec::hevc, quality},
        {"manual", false, Favor::quality, VideoCodec::hevc, manual},
        {"manual av1", false, Favor::frame_rate, VideoCodec::av1, manual_av1},
    };
    for (const auto& c : cases) {
        StreamSettings s = stored;
        s.optimize_automatically = c.automatic;
        s.favor = c.favor;
        s.codec = c.codec;
        EXPECT_EQ(s.to_options(), c.expected) << c.name;
    }
    // A default record in manual mode with no frame rate yields unset fps and resolution and
    // keep_black_bars false.
    StreamSettings unset;
    unset.optimize_automatically = false;
    unset.fps = std::nullopt;
    const auto options = unset.to_options();
    EXPECT_EQ(options.fps, std::nullopt);
    EXPECT_EQ(options.resolution, std::nullopt);
    EXPECT_FALSE(options.keep_black_bars);
}

TEST(SettingsHosts, Lists) {
    Settings s;
    // Each remembered host goes to the front, so five hosts given in reverse order end up sorted.
    for (const char* h : {"e.lan", "d.lan", "c.lan", "b.lan", "a.lan"}) s.remember_host(host(h));
    EXPECT_EQ(s.recent_hosts, (std::vector<std::string>{"a.lan", "b.lan", "c.lan", "d.lan", "e.lan"}));
    // Remembering a host already in the list moves it to the front instead of adding a copy.
    s.remember_host(host("c.lan"));
    EXPECT_EQ(s.recent_hosts, (std::vector<std::string>{"c.lan", "a.lan", "b.lan", "d.lan", "e.lan"}));
    // A sixth host pushes the oldest, e.lan, off the end, since the list holds at most five.
    s.remember_host(host("f.lan"));
    EXPECT_EQ(s.recent_hosts, (std::vector<std::string>{"f.lan", "c.lan", "a.lan", "b.lan", "d.lan"}));
    // A loaded list may hold an entry twice; remembering it removes every copy.
    s.recent_hosts = {"a.lan", "x.lan", "a.lan"};
    // The host given as A.lan matches both copies of a.lan; they are removed and one a.lan goes to
    // the front.
    s.remember_host(host("A.lan"));
    EXPECT_EQ(s.recent_hosts, (std::vector<std::string>{"a.lan", "x.lan"}));

    // mark_paired appends a host and ignores one already present; forget_paired removes every copy
    // and does nothing for an absent host.
    s.mark_paired(host("b.lan"));
    s.mark_paired(host("a.lan"));
    s.mark_paired(host("b.lan"));
    EXPECT_EQ(s.paired_hosts, (std::vector<std::string>{"b.lan", "a.lan"}));
    s.paired_hosts.push_back("b.lan");
    s.forget_paired(host("b.lan"));
    EXPECT_EQ(s.paired_hosts, (std::vector<std::string>{"a.lan"}));
    s.forget_paired(host("z.lan"));
    EXPECT_EQ(s.paired_hosts, (std::vector<std::string>{"a.lan"}));
}

// A record that tells which of the saved records it is.
Settings numbered(int n) {
    Settings s;
    s.display_name = "record " + std::to_string(n);
    // The fields vary with n so that records differ. The cap wraps at 60000 to fit 16 bits, there
    // are zero to six paired hosts, and the stream frame rate runs from 10 to 309, inside the
    // validated range.
    s.host_max_fps = static_cast<std::uint16_t>(n % 60000);
    s.host_stay_awake = n % 2 == 0;
    for (int i = 0; i < n % 7; ++i) s.paired_hosts.push_back("host-" + std::to_string(n) + "-" + std::to_string(i));
    s.stream.fps = static_cast<std::uint32_t>(10 + n % 300);
    return s;
}

TEST_F(SettingsFile, SaveKilledAtAnyMomentLeavesAWholeRecord) {
    // Saves numbered(0) before the loop.
    ASSERT_TRUE(numbered(0).save(folder_));
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 5000);
    int next = 1, kills = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        const int first = next;
        // Each child gets its own block of a million numbers, so the number in the file tells
        // which save wrote it and cannot repeat across children.
        next += 1'000'000;
        int started[2];
        // The pipe tells the parent the child has finished one whole save: closing the write end
        // makes the parent's blocked read return.
        ASSERT_EQ(::pipe(started), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(started[0]);
            // The child saves without end until the SIGKILL arrives, so the kill lands somewhere
            // inside a save or between two saves.
            for (int n = first;; ++n) {
                (void)numbered(n).save(folder_);
                // The first save is done: the parent's random moment starts from here.
                if (n == first) ::close(started[1]);
            }
        }
        ::close(started[1]);
        char byte;
        (void)!::read(started[0], &byte, 1);
        ::close(started[0]);
        // Waits a random 0 to 5000 microseconds into the child's stream of saves before killing
        // it.
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaping the child before reading means nothing else is writing the file.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ++kills;

        auto text = ombrafell_stream::files::read_all(file());
        ASSERT_TRUE(text) << "after kill " << kills;
        // Whatever moment the kill hit, the file must exist and parse; a truncated or mixed file
        // fails here and its text is printed.
        auto parsed = Settings::parse(*text);
        ASSERT_TRUE(parsed) << "after kill " << kills << ": " << parsed.error().message() << "\n" << *text;
        const auto name = parsed->display_name.value_or("");
        ASSERT_EQ(name.rfind("record ", 0), 0u) << name;
        // The name gives n, and every other field must equal numbered(n), so the file holds one
        // save's record entirely.
        EXPECT_EQ(*parsed, numbered(std::stoi(name.substr(7)))) << "after kill " << kills;
    }
    // The loop runs for ten seconds; more than ten kills shows that many moments were tried.
    EXPECT_GT(kills, 10);
}

TEST_F(SettingsFile, SaveBeyondTheFileSizeLimitKeepsTheEarlierFile) {
    ASSERT_TRUE(numbered(5).save(folder_));
    const std::string before = read();

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child, so save can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        // 64 bytes is the file-size limit for this child; the test expects the save to fail at it.
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto saved = numbered(6).save(folder_);
        // The outcome goes to the parent as text through the pipe, because assertions made in a
        // forked child would not count in the parent.
        const std::string report = saved ? std::string("saved") : saved.error().message();
        (void)!::write(pipe_fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[256];
    // Reads until end of file, which comes when the child exits and its write end closes.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    // The error text carries the system's message and error number for the over-size write.
    EXPECT_EQ(report, "I/O error: File too large (os error 27)");
    // The earlier record is unchanged and no partial or temporary file remains in the folder.
    EXPECT_EQ(read(), before);
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, SaveIntoAFolderThatCannotBeMadeIsIo) {
    write("{}");
    // file() is a regular file, so a folder cannot be created below it.
    auto saved = Settings{}.save(file() / "below a file");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), error::Kind::io);
}

TEST_F(SettingsFile, ConcurrentUpdatesLoseNothing) {
    ASSERT_TRUE(Settings{}.save(folder_));
    std::atomic<bool> failed{false};
    std::atomic<int> paired_updates{0}, recent_updates{0};
    // A fixed number of updates each: how the lock is shared out between the two threads
    // over a time span is the scheduler's business, not the file's.
    constexpr int updates = 25;
    std::thread pairing([&] {
        for (int i = 0; i < updates && !failed; ++i) {
            // update loads, applies the function and saves as one step under a lock. Each thread
            // checks that it finds its own last change, which a save based on a stale copy would
            // undo.
            auto done = Settings::update(folder_, [&](Settings& s) {
                // Only this thread marks hosts: the list it finds must be the one it left.
                if (s.paired_hosts.size() != static_cast<std::size_t>(i) ||
                    (i > 0 && s.paired_hosts.back() != "paired-" + std::to_string(i - 1) + ".lan")) {
                    failed = true;
                }
                // host() may flag a failure itself; a parse error would show up as a test failure,
                // not as a missing entry.
                s.mark_paired(host("paired-" + std::to_string(i) + ".lan"));
            });
            if (!done) failed = true;
            ++paired_updates;
        }
    });
    std::thread joining([&] {
        for (int i = 0; i < updates && !failed; ++i) {
            auto done = Settings::update(folder_, [&](Settings& s) {
                // remember_host puts the newest entry at the front, so this thread's previous host
                // must be first.
                if (i > 0 && (s.recent_hosts.empty() || s.recent_hosts.front() != "recent-" + std::to_string(i - 1) + ".lan")) {
                    failed = true;
                }
                s.remember_host(host("recent-" + std::to_string(i) + ".lan"));
            });
            if (!done) failed = true;
            ++recent_updates;
        }
    });
    pairing.join();
    joining.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(paired_updates.load(), updates);
    EXPECT_EQ(recent_updates.load(), updates);
    const Settings last = Settings::load(folder_);
    // Every mark survived both threads' saves: one entry per update, 25 in all.
    EXPECT_EQ(last.paired_hosts.size(), static_cast<std::size_t>(paired_updates.load()));
    EXPECT_EQ(last.recent_hosts.front(), "recent-" + std::to_string(recent_updates.load() - 1) + ".lan");
}

}  // namespace
}  // namespace ombrafell_core::settings
