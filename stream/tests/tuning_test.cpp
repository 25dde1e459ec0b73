/*
 * Tests the tuning module: the settings text shipped with the host, the commented-out text written
 * for a fresh file, and how `Tuning::load` reads, rewrites or refuses a file in a data folder.
 * Each load case writes a file into a temporary folder and loads it while a `logging::Capture`
 * records what is logged. It then compares the result with `expected_defaults()` plus the case's
 * changes, the bytes left on disk, and the log records expected. A file that cannot be used at all
 * falls back to every default with a single warning, while settings outside their range fall back
 * one at a time. `merge` and `matches_defaults` are tested on small TOML texts of their own.
 */
#include "stream/tuning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "stream/log.hpp"

namespace ombrafell_stream::tuning {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// Splits text at each '\n'. Empty lines between newlines are kept, but not the empty piece after a
// final newline, and a last line without a newline is still kept. For example "a\n\nb" gives {"a",
// "", "b"}, and "a\n" gives {"a"}.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) lines.push_back(current);
    return lines;
}

// A line counts as a setting when it holds " = " and its first non-blank character is not '#'. So
// "  x = 1" counts, while "# x = 1", "[a]" and a blank line do not. The spaces around '=' are
// required: "x=1" is not counted.
bool is_setting(const std::string& line) {
    const auto first = line.find_first_not_of(" \t");
    return line.find(" = ") != std::string::npos && first != std::string::npos && line[first] != '#';
}

// The defaults written out by hand, field by field in declaration order. A change to
// `Tuning::defaults()` or to the shipped text then shows up as a failed comparison.
Tuning expected_defaults() {
    Tuning t;
    t.report_ms = 100;
    t.bitrate = BitrateTuning{20000, 20000, 5000, 0.30, 0.20, 0.16, 2.0,  100000, 300000, 150000, 10000, 15,  750,
                              40,    1000,  3.0,  0.9,  0.75, 0.08, 3000, 0.3,    0.15,   5000,   1000,  0.9, 20000};
    t.codec = CodecTuning{{codec::Codec::hevc, codec::Codec::h264}, SoftwareAv1::internet, 4, PyroWavePolicy::manual};
    t.resolution = ResolutionTuning{{1.0, 0.85, 0.7, 0.55}, 360, 0.03, 8000, 0.08, 20000};
    t.frame_rate = FrameRateTuning{120};
    t.parity = ParityTuning{10, 5, 50, 10, 5, 5000};
    return t;
}

// The shipped text must be printable ASCII plus newlines and end in a newline. It must start with
// the fixed header and end with the [parity] section exactly as listed.
TEST(TuningShippedText, IsPlainAsciiWithItsLayout) {
    const std::string_view text = shipped_text();
    // ASSERT rather than EXPECT, because `text.back()` below is undefined on an empty view.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (char c : text) {
        // Any byte outside 0x20..0x7E other than '\n' stops the test. The byte is printed as its
        // unsigned value, so a byte above 0x7F shows as a number from 128 to 255, not a negative
        // one.
        ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << int(static_cast<unsigned char>(c));
    }
    const auto lines = lines_of(text);
    const std::vector<std::string> header = {
        "# Ombrafell: how the host adapts the stream to each guest's connection.",
        "#",
        "# The host reads this file at the start of every stream, so edits apply from the next stream on.",
        "# Every value below is the default, commented out: remove the \"# \" in front of a setting to",
        "# change it. Settings left commented out follow the defaults, also when a newer Ombrafell",
        "# improves them. Delete the file to get it back fresh (it is written again on the next stream).",
        "",
        "# How often each guest reports how the connection is doing, in milliseconds.",
        "report_ms = 100",
        "",
        "[bitrate]",
    };
    // Guards the slice: `lines.begin() + header.size()` would run past the end of a shorter
    // vector.
    ASSERT_GE(lines.size(), header.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + header.size()), header);

    const std::vector<std::string> parity = {
        "[parity]",
        "# Error correction: extra packets per 100 video packets, so lost packets can be rebuilt without",
        "# waiting. It rises fast after losses and falls slowly on a clean connection, in every mode.",
        "start_percent = 10",
        "min_percent = 5",
        "max_percent = 50",
        "# Added after a report with lost frames.",
        "step_up = 10",
        "# Removed after `clean_ms` milliseconds without losses or repairs.",
        "step_down = 5",
        "clean_ms = 5000",
    };
    ASSERT_GE(lines.size(), parity.size());
    // Compares the last `parity.size()` lines, so nothing may follow the parity section. A
    // trailing blank line would add an extra "" line, since `lines_of` drops only the empty piece
    // after the final newline.
    EXPECT_EQ(std::vector<std::string>(lines.end() - parity.size(), lines.end()), parity);

    // Sections in order, each but the last ended by a blank line.
    std::vector<std::string> sections;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].empty() && lines[i][0] == '[') {
            sections.push_back(lines[i]);
            // Every header other than [bitrate] needs a blank line right before it. `lines[i - 1]`
            // is in range because the header check above fixes the first line as a comment.
            if (lines[i] != "[bitrate]") {
                EXPECT_EQ(lines[i - 1], "") << lines[i];
            }
        }
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"[bitrate]", "[codec]", "[resolution]", "[frame_rate]", "[parity]"}));

    // Counts the two kinds of line that hold " = ": settings, and comment lines. Every other line
    // must be blank, a comment or a section header.
    int settings = 0;
    int equals_in_comments = 0;
    for (const auto& line : lines) {
        if (is_setting(line)) ++settings;
        if (!line.empty() && line[0] == '#' && line.find(" = ") != std::string::npos) ++equals_in_comments;
        EXPECT_TRUE(line.empty() || line[0] == '#' || line[0] == '[' || is_setting(line)) << line;
    }
    EXPECT_EQ(settings, 44);
    EXPECT_EQ(equals_in_comments, 2);
    // `format_marker`, the first line of `fresh_text`, is pinned at 31 characters.
    EXPECT_EQ(format_marker.size(), 31u);
}

// Parsing the shipped text must give the hand-written defaults exactly.
TEST(TuningShippedText, ReadsAsTheDefaults) { EXPECT_EQ(Tuning::defaults(), expected_defaults()); }

// `fresh_text` is the marker line followed by the shipped text, line for line. Each setting line
// (per `is_setting`) gets a "# " prefix, and every other line is copied as is. So it has exactly
// one more line than the shipped text and still ends in a newline.
TEST(TuningFreshText, IsTheMarkerAndTheShippedTextCommentedOut) {
    const auto fresh = lines_of(fresh_text());
    const auto shipped = lines_of(shipped_text());
    ASSERT_EQ(fresh.size(), shipped.size() + 1);
    EXPECT_EQ(fresh[0], format_marker);
    int commented = 0;
    for (std::size_t i = 0; i < shipped.size(); ++i) {
        if (is_setting(shipped[i])) {
            // Offset by one: `fresh[0]` is the marker, so shipped line i sits at fresh line i + 1.
            EXPECT_EQ(fresh[i + 1], "# " + shipped[i]);
            ++commented;
        } else {
            EXPECT_EQ(fresh[i + 1], shipped[i]);
        }
    }
    EXPECT_EQ(commented, 44);
    EXPECT_EQ(fresh_text().back(), '\n');
}

// A data folder of its own for each test.
class TuningLoad : public testing::Test {
protected:
    // `mkdtemp` replaces the trailing XXXXXX in place with a unique name and creates the folder,
    // so the string itself becomes the folder path. A null return fails the setup.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ombrafell-tuning-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The file name that `load` is expected to use inside the folder it is given.
        path_ = dir_ / "stream-control.toml";
    }
    // The `error_code` overload keeps a failure to remove the folder from throwing during
    // teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void write(std::string_view text) {
        // Binary and truncating, so the bytes on disk are exactly the given text. There is no
        // newline translation and nothing left over from the previous case.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string read() const {
        // Reads the whole file back as raw bytes, to compare with what was written or with
        // `fresh_text()`.
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The files left in the data folder.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        return names;
    }

    fs::path dir_;
    fs::path path_;
};

// A first load with no file writes `fresh_text()`, returns the defaults and logs one info record
// carrying the path. A second load of that fresh file returns the defaults, logs nothing and
// leaves the file as it is.
TEST_F(TuningLoad, MissingFileIsWrittenFreshAndReadsBackAsDefaults) {
    {
        logging::Capture capture;
        EXPECT_EQ(Tuning::load(dir_), expected_defaults());
        const auto written = capture.find("tuning file written; the defaults apply");
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].level, logging::Level::info);
        EXPECT_EQ(written[0].target, "ombrafell_stream::tuning");
        EXPECT_EQ(written[0].field("path"), path_.string());
    }
    EXPECT_EQ(read(), fresh_text());
    EXPECT_EQ(files(), std::vector<std::string>{"stream-control.toml"});  // no temporary file left
    {
        logging::Capture capture;
        EXPECT_EQ(Tuning::load(dir_), expected_defaults());
        EXPECT_TRUE(capture.records().empty());
    }
    EXPECT_EQ(read(), fresh_text());
}

TEST_F(TuningLoad, EditedFreshFileOverridesOneSetting) {
    std::string text = fresh_text();
    // Uncomments one setting in the fresh text; the 14 characters replaced are exactly "# step_up
    // = 10". The edited file applies step_up = 20, logs nothing and is not rewritten.
    const auto at = text.find("# step_up = 10");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 14, "step_up = 20");
    write(text);
    Tuning expected = expected_defaults();
    expected.parity.step_up = 20;
    logging::Capture capture;
    EXPECT_EQ(Tuning::load(dir_), expected);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(read(), text);
}

// What a load makes of a file, and what it leaves on disk.
TEST_F(TuningLoad, FilesAndTheirOutcome) {
    // The marker as its own first line, used to prefix the marked cases.
    const std::string marker = std::string(format_marker) + "\n";
    struct Case {
        std::string name;
        std::string text;
        std::function<void(Tuning&)> change;  // on the defaults; none when the defaults serve
        // `fresh` means the load must leave `fresh_text()` on disk; `unchanged` means the bytes
        // the case wrote.
        enum { unchanged, fresh } file_after;
        std::string log;  // the one line logged, if any
    };
    const std::string written = "tuning file written; the defaults apply";
    // A file without the marker at its very first byte is rewritten fresh, with one info record,
    // when it only restates defaults or says nothing. A marked file, or one with any changed
    // value, is left as written. A byte-order mark, a blank line or a space before the marker is
    // enough for the marker not to count. "report_ms = 100.0" is not a restated default because
    // its kind differs, and as a float for an integer setting it is then refused whole.
    const std::vector<Case> cases = {
        {"empty without marker", "", nullptr, Case::fresh, written},
        {"comments only", "# a comment\n# another\n", nullptr, Case::fresh, written},
        {"section headers only", "[bitrate]\n[codec]\n[parity]\n", nullptr, Case::fresh, written},
        {"one default setting", "report_ms = 100\n", nullptr, Case::fresh, written},
        {"the shipped text", std::string(shipped_text()), nullptr, Case::fresh, written},
        {"a part of it", "[bitrate]\nmax_bits_per_pixel_h264 = 0.3\n[codec]\npriority = [\"hevc\", \"h264\"]\n",
         nullptr, Case::fresh, written},
        {"a changed setting without marker", "report_ms = 250\n", [](Tuning& t) { t.report_ms = 250; }, Case::unchanged,
         ""},
        {"a float for an integer default", "report_ms = 100.0\n", nullptr, Case::unchanged, "using the default tuning"},
        {"marker after a byte-order mark", "\xEF\xBB\xBF" + marker, nullptr, Case::fresh, written},
        {"marker after a blank line", "\n" + marker, nullptr, Case::fresh, written},
        {"marker after a space", " " + marker, nullptr, Case::fresh, written},
        {"marker line that goes on", std::string(format_marker) + " (edited)\nreport_ms = 100\n", nullptr,
         Case::unchanged, ""},
        {"marked with default values only", marker + "report_ms = 100\n", nullptr, Case::unchanged, ""},
        {"one parity setting", marker + "[parity]\nstep_up = 20\n", [](Tuning& t) { t.parity.step_up = 20; },
         Case::unchanged, ""},
        {"comments in other scripts", marker + "# d\xC3\xA9" "bit \xC2\xA1 \xE3\x80\x81\n[parity] # \xC2\xA1\nstep_up = 20 # \xEF\xB4\xBE\n",
         [](Tuning& t) { t.parity.step_up = 20; }, Case::unchanged, ""},
        {"priority replaced whole", marker + "[codec]\npriority = [\"h264\"]\n",
         [](Tuning& t) { t.codec.priority = {codec::Codec::h264}; }, Case::unchanged, ""},
        {"empty priority", marker + "[codec]\npriority = []\n", [](Tuning& t) { t.codec.priority.clear(); },
         Case::unchanged, ""},
        {"report_ms 0", marker + "report_ms = 0\n", [](Tuning& t) { t.report_ms = 0; }, Case::unchanged, ""},
        {"min_kbps only", marker + "[bitrate]\nmin_kbps = 3000\n", [](Tuning& t) { t.bitrate.min_kbps = 3000; },
         Case::unchanged, ""},
        {"integer-valued floats",
         marker + "[bitrate]\noveruse_ms = 15.0\nrelief_ms = 41\n[resolution]\nscales = [1, 0.5]\n",
         [](Tuning& t) {
             // relief_ms is written as the integer 41 and read as 41. overuse_ms = 15.0 needs no
             // change here, since it loads without a warning and equals its default.
             t.bitrate.relief_ms = 41;
             // The integer 1 in the list is read as 1.0.
             t.resolution.scales = {1.0, 0.5};
         },
         Case::unchanged, ""},
        {"policies", marker + "[codec]\nsoftware_av1 = \"always\"\npyrowave = \"home-network\"\n",
         [](Tuning& t) {
             // The policy strings are lowercase and hyphenated: "always" maps to
             // `SoftwareAv1::always` and "home-network" to `PyroWavePolicy::home_network`.
             t.codec.software_av1 = SoftwareAv1::always;
             t.codec.pyrowave = PyroWavePolicy::home_network;
         },
         Case::unchanged, ""},
        {"parity minimum equal to maximum", marker + "[parity]\nmin_percent = 20\nmax_percent = 20\n",
         [](Tuning& t) {
             // min_percent may equal max_percent; only a minimum above the maximum is refused (see
             // the rejected cases).
             t.parity.min_percent = 20;
             t.parity.max_percent = 20;
         },
         Case::unchanged, ""},
        {"frame rate cap 0", marker + "[frame_rate]\nmax_fps = 0\n", nullptr, Case::unchanged,
         "setting out of range; its default applies"},
    };
    // Every case reuses one path: `write` truncates it, and the expected value starts from the
    // defaults with the case's change applied. The capture is opened just before the load, so it
    // holds only that load's records.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        Tuning expected = expected_defaults();
        if (c.change) c.change(expected);
        logging::Capture capture;
        EXPECT_EQ(Tuning::load(dir_), expected);
        EXPECT_EQ(read(), c.file_after == Case::fresh ? fresh_text() : c.text);
        const auto records = capture.records();
        if (c.log.empty()) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].message, c.log);
        }
    }
}

// Files that are refused whole: one warning, the defaults, the file untouched.
TEST_F(TuningLoad, RejectedFilesFallBackToTheDefaults) {
    const std::string marker = std::string(format_marker) + "\n";
    struct Case {
        std::string text;
        std::string chain_start;
        std::string mentions;
    };
    // Each case gives the start of the error chain ("unknown or wrong setting: ", "not valid TOML:
    // " or "reading: ") and a piece of the message. Values that do not fit the field's type refuse
    // the whole file. 70000 and 65536 are above the 65535 a u16 holds, 5000000000 is above a u32's
    // 4294967295, and -1 fits neither. A valid report_ms = 250 placed before the error does not
    // apply either.
    const std::vector<Case> cases = {
        {marker + "report_ms = 250\n[parity]\nstart_percent = 70000\n", "unknown or wrong setting: ",
         "key `parity.start_percent`: invalid value: integer `70000`, expected u16 at line 4, column 17"},
        {marker + "report_ms = 250\n[parity]\nstart_percent = -1\n", "unknown or wrong setting: ", "expected u16"},
        {marker + "report_ms = 250\nparity = 5\n",
         "unknown or wrong setting: ", "key `parity`: invalid type: integer `5`, expected struct ParityTuning"},
        {marker + "report_ms = 250\n[parity]\nstep = 3\n", "unknown or wrong setting: ",
         "table `parity`: unknown field `step`, expected one of `start_percent`, `min_percent`, `max_percent`, "
         "`step_up`, `step_down`, `clean_ms`"},
        {marker + "report_ms = 250\n[parity]\nmin_percent = 60\n",
         "unknown or wrong setting: ", "table `parity`: `min_percent` 60 is above `max_percent` 50"},
        {marker + "[parity]\nmin_percent = 5\nmax_percent = 4\n",
         "unknown or wrong setting: ", "above `max_percent` 4"},
        {marker + "colour = 1\n", "unknown or wrong setting: ", "unknown field `colour`, expected one of `report_ms`"},
        {marker + "bitrate = [1]\n", "unknown or wrong setting: ", "expected struct BitrateTuning"},
        {marker + "[bitrate]\nstart_lan_kbps = 20000.0\n",
         "unknown or wrong setting: ", "invalid type: floating point `20000`, expected u32"},
        {marker + "[bitrate]\nmin_kbps = -1\n", "unknown or wrong setting: ", "expected u32"},
        {marker + "[bitrate]\nmin_kbps = 5000000000\n", "unknown or wrong setting: ", "expected u32"},
        {marker + "[bitrate]\nmin_kbsp = 5000\n", "unknown or wrong setting: ", "unknown field `min_kbsp`"},
        {marker + "[bitrate]\noveruse_ms = \"15\"\n", "unknown or wrong setting: ", "expected f64"},
        {marker + "[codec]\nsoftware_av1 = \"Never\"\n",
         "unknown or wrong setting: ", "unknown variant `Never`, expected one of `never`, `internet`, `always`"},
        {marker + "[codec]\npyrowave = \"home_network\"\n",
         "unknown or wrong setting: ", "expected one of `manual`, `home-network`"},
        {marker + "[codec]\npyrowave = \"home network\"\n", "unknown or wrong setting: ", "unknown variant"},
        {marker + "[codec]\nsoftware_av1 = 1\n", "unknown or wrong setting: ", "expected enum SoftwareAv1"},
        {marker + "[codec]\npyrowave = true\n", "unknown or wrong setting: ", "expected enum PyroWavePolicy"},
        {marker + "[codec]\nsoftware_av1_min_threads = 4.0\n", "unknown or wrong setting: ", "expected u16"},
        {marker + "[codec]\nsoftware_av1_min_threads = 65536\n", "unknown or wrong setting: ", "expected u16"},
        {marker + "[codec]\npriority = [\"hevc\", \"vp9\"]\n",
         "unknown or wrong setting: ", "key `codec.priority[1]`: unknown variant `vp9`"},
        {marker + "[codec]\npriority = [\"hevc\", 1]\n", "unknown or wrong setting: ", "expected enum Codec"},
        {marker + "[codec]\npriority = \"hevc\"\n", "unknown or wrong setting: ", "expected a sequence"},
        {marker + "[resolution]\nscales = [1.0, \"half\"]\n",
         "unknown or wrong setting: ", "key `resolution.scales[1]`: invalid type: string \"half\", expected f64"},
        {marker + "[frame_rate]\nmax_fps = 70000\n", "unknown or wrong setting: ", "expected u16"},
        {marker + "[frame_rate]\nfps = 60\n", "unknown or wrong setting: ", "expected one of `max_fps`"},
        {marker + "report_ms = 250\n[parity\n", "not valid TOML: ", "line 3"},
        // Inputs that the TOML library itself mishandles.
        {marker + "[|]\n", "not valid TOML: ", "a table header without a name at line 2, column 1"},
        {marker + "report_ms = 1\n  [[ \n", "not valid TOML: ", "a table header without a name at line 3, column 3"},
        {marker + "[[[parity]]]\n", "not valid TOML: ", "a table header without a name"},
        {marker + "\xC2\xA1 = 1\n", "not valid TOML: ", "line 2"},
        {marker + "report_ms = 1\xE3\x80\x81\n", "not valid TOML: ", "line 2"},
        {marker + "x = [\n[1],\n[|]]\n", "not valid TOML: ", "line 4"},
        {marker + "[codec]\nsoftware_av1 = \"" + std::string(5000, 'n') + "\"\n", "unknown or wrong setting: ",
         "unknown variant `" + std::string(64, 'n') + "...`"},
        {marker + "report_ms = 250\nreport_ms = 300\n", "not valid TOML: ", "line 3, column"},
        {"report_ms = 1\nreport_ms = 1\n", "not valid TOML: ", "line 2"},
        {marker + "report_ms = 250\n\xC3\x28\n", "reading: ", "UTF-8"},
        {"\xFF\xFE", "reading: ", "UTF-8"},
    };
    // min_percent = 60 against the default max_percent of 50 refuses the whole file, unlike a
    // value outside its own range. The 5000-character variant name is cut to 64 characters plus
    // "..." in the message. A key given twice is invalid TOML even without the marker. Each
    // refused file leaves the defaults, the file byte for byte as written, and exactly one warn
    // record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        logging::Capture capture;
        EXPECT_EQ(Tuning::load(dir_), expected_defaults());
        EXPECT_EQ(read(), c.text);
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, logging::Level::warn);
        EXPECT_EQ(records[0].message, "using the default tuning");
        EXPECT_EQ(records[0].field("path"), path_.string());
        const std::string error = records[0].field("error").value_or("");
        EXPECT_THAT(error, StartsWith(c.chain_start));
        EXPECT_THAT(error, HasSubstr(c.mentions));
    }
}

// Settings whose values cannot mean anything fall back to their defaults one by one, each with
// one warning that names it; the rest of the file applies and the file stays as written.
TEST_F(TuningLoad, SettingsOutOfRangeFallBackOneByOne) {
    const std::string marker = std::string(format_marker) + "\n";
    struct Case {
        std::string text;
        std::vector<OutOfRange> warned;  // `expected` is checked to be said, not word for word
        std::function<void(Tuning&)> change;  // what applies from the file
    };
    const auto report_250 = [](Tuning& t) { t.report_ms = 250; };
    // Values of the right type that fall outside a setting's range are dropped one by one, each
    // logged with its key and its value as read, while the file's other settings apply.
    // min_percent = 200 and step_up = 101 fall back, but step_down = 100 is kept. A list of scales
    // falls back whole when any member is out of range, and it is printed with its numbers
    // reformatted: 1e308 as 1e+308 and 1.0 as 1. An empty list is accepted.
    const std::vector<Case> cases = {
        {marker + "report_ms = 250\n[frame_rate]\nmax_fps = 0\n", {{"frame_rate.max_fps", "0", ""}}, report_250},
        {marker + "report_ms = 250\n[parity]\nstart_percent = 1000\n", {{"parity.start_percent", "1000", ""}},
         report_250},
        {marker + "[parity]\nmin_percent = 200\nstep_up = 101\nstep_down = 100\n",
         {{"parity.min_percent", "200", ""}, {"parity.step_up", "101", ""}},
         [](Tuning& t) { t.parity.step_down = 100; }},
        {marker + "[resolution]\nscales = [0, -1, 1e308, nan]\nmin_height = 0\n",
         {{"resolution.scales", "[0, -1, 1e+308, nan]", ""}, {"resolution.min_height", "0", ""}}, nullptr},
        {marker + "[resolution]\nscales = [1.0, 0.5, 0.0]\nlower_below_bits_per_pixel = inf\nraise_after_ms = 7\n",
         {{"resolution.scales", "[1, 0.5, 0]", ""}, {"resolution.lower_below_bits_per_pixel", "inf", ""}},
         [](Tuning& t) { t.resolution.raise_after_ms = 7; }},
        {marker + "[resolution]\nscales = []\n", {}, [](Tuning& t) { t.resolution.scales.clear(); }},
        {marker + "[bitrate]\nmax_bits_per_pixel_h264 = nan\noveruse_ms = -inf\nrelief_ms = -1\n"
                  "loss_percent = 100.5\nmax_step_down = 1.5\nmin_change = -0.1\nceiling_share = 2\n"
                  "decrease_factor = 1.2\nincrease_per_second = 0\nmin_kbps = 0\n",
         {{"bitrate.max_bits_per_pixel_h264", "nan", ""},
          {"bitrate.overuse_ms", "-inf", ""},
          {"bitrate.relief_ms", "-1", ""},
          {"bitrate.loss_percent", "100.5", ""},
          {"bitrate.max_step_down", "1.5", ""},
          {"bitrate.min_change", "-0.1", ""},
          {"bitrate.ceiling_share", "2", ""}},
         [](Tuning& t) {
             // decrease_factor 1.2, increase_per_second 0 and min_kbps 0 are in range and apply,
             // while the seven other bitrate values in that file fall back.
             t.bitrate.decrease_factor = 1.2;
             t.bitrate.increase_per_second = 0;
             t.bitrate.min_kbps = 0;
         }},
        {marker + "[parity]\nstart_percent = 100\nmin_percent = 0\nmax_percent = 100\n[frame_rate]\nmax_fps = 1\n",
         {},
         [](Tuning& t) {
             // The edges 0 and 100 are accepted for the parity percentages, and 1 is accepted for
             // max_fps.
             t.parity.start_percent = 100;
             t.parity.min_percent = 0;
             t.parity.max_percent = 100;
             t.frame_rate.max_fps = 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        Tuning expected = expected_defaults();
        if (c.change) c.change(expected);
        logging::Capture capture;
        EXPECT_EQ(Tuning::load(dir_), expected);
        EXPECT_EQ(read(), c.text);
        const auto records = capture.records();
        // One warn record per listed setting, in the order the case lists them. Each carries the
        // key, the value as read, the path and a non-empty "expected" field.
        ASSERT_EQ(records.size(), c.warned.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].level, logging::Level::warn);
            EXPECT_EQ(records[i].message, "setting out of range; its default applies");
            EXPECT_EQ(records[i].field("key"), c.warned[i].key);
            EXPECT_EQ(records[i].field("value"), c.warned[i].value);
            EXPECT_FALSE(records[i].field("expected").value_or("").empty());
            EXPECT_EQ(records[i].field("path"), path_.string());
        }
    }
}

// The defaults checked against themselves report no out-of-range setting, so every shipped value
// sits inside the ranges that load enforces.
TEST(TuningShippedText, EverySettingIsInItsRange) {
    Tuning shipped = Tuning::defaults();
    EXPECT_EQ(keep_in_range(shipped, Tuning::defaults()), std::vector<OutOfRange>{});
}

// A folder at the file's path cannot be read as a file. `load` falls back to the defaults with a
// "reading: " warning and leaves the folder where it is.
TEST_F(TuningLoad, FolderInPlaceOfTheFileCannotBeRead) {
    fs::create_directory(path_);
    logging::Capture capture;
    EXPECT_EQ(Tuning::load(dir_), expected_defaults());
    const auto warned = capture.find("using the default tuning");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(warned[0].field("error").value_or(""), StartsWith("reading: "));
    EXPECT_TRUE(fs::is_directory(path_));
}

// When the data folder itself is missing, each load fails to write the fresh file and logs that at
// debug level only. It returns the defaults and does not create the folder. The second attempt
// shows that the same happens again on every load.
TEST_F(TuningLoad, MissingDataFolderIsNotCreatedAndTriedAgain) {
    const fs::path missing = dir_ / "absent";
    for (int attempt = 0; attempt < 2; ++attempt) {
        logging::Capture capture;
        EXPECT_EQ(Tuning::load(missing), expected_defaults());
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, logging::Level::debug);
        EXPECT_EQ(records[0].message, "could not write the tuning file");
        EXPECT_EQ(records[0].field("path"), (missing / "stream-control.toml").string());
        EXPECT_TRUE(records[0].field("error").has_value());
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(files(), std::vector<std::string>{});
}

// `merge` folds `over` into `base`. Tables present in both merge key by key at every depth, while
// any other value overwrites base's, whether it is an array or a plain value replacing a table.
// Here list [1, 2] becomes [3], s.x and s.deep.z survive next to y = 5 and w = 2, and table t
// becomes the integer 7.
TEST(TuningMerge, TablesMergeAndOtherValuesReplace) {
    toml::table base = toml::parse("a = 1\nlist = [1, 2]\n[s]\nx = 1\ny = 2\n[s.deep]\nz = 1\n[t]\nk = 1\n");
    toml::table over = toml::parse("b = 2\nlist = [3]\n[s]\ny = 5\n[s.deep]\nw = 2\n");
    over.insert_or_assign("t", 7);
    merge(base, std::move(over));
    const toml::table expected =
        toml::parse("a = 1\nb = 2\nlist = [3]\nt = 7\n[s]\nx = 1\ny = 5\n[s.deep]\nz = 1\nw = 2\n");
    EXPECT_EQ(base, expected);
}

// `matches_defaults(text, defaults)` is true when the text parses and every value it sets equals
// the default for that key, of the same kind. So 0.3 matches 0.30, but 100.0 does not match 100,
// nor does 2 match 2.0. Tables directly under the root compare key by key, so a header alone or a
// subset such as [t] b = 2.0 matches, while [t.u] must match whole. Unknown keys, a table given as
// a value, shorter or mixed-kind arrays, and text that does not parse all give false.
TEST(TuningMatchesDefaults, ComparesKindsAndValues) {
    const std::string defaults = "n = 100\nf = 0.30\ns = \"x\"\nl = [1, 2]\n[t]\na = 1\nb = 2.0\n[t.u]\nc = 1\nd = 2\n";
    struct Case {
        std::string text;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"# only a comment\n", true},
        {"[t]\n", true},
        {"n = 100\nf = 0.3\n", true},
        {"[t]\nb = 2.0\n", true},
        {"[t.u]\nc = 1\nd = 2\n", true},
        {"n = 100.0\n", false},
        {"[t]\nb = 2\n", false},
        {"l = [1]\n", false},
        {"l = [1, 2.0]\n", false},
        {"s = \"X\"\n", false},
        {"extra = 1\n", false},
        {"[t]\nextra = 1\n", false},
        {"[t.u]\nc = 1\n", false},  // nested tables compare whole
        {"t = 1\n", false},
        {"n = \n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(matches_defaults(c.text, defaults), c.matches);
    }
    // Defaults that do not parse match nothing, not even an empty text.
    EXPECT_FALSE(matches_defaults("", "broken = \n"));
    EXPECT_TRUE(matches_defaults(shipped_text(), shipped_text()));
}

}  // namespace
}  // namespace ombrafell_stream::tuning
