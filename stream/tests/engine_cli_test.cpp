// The engine's command line and entry, run against the built program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "stream/main/cli.hpp"
#include "stream/net/control.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_stream {
namespace {

using ombrafell_test::engine_path;
using ombrafell_test::ProcessOptions;
using ombrafell_test::read_file;
using ombrafell_test::run_process;
using ombrafell_test::TempDir;
using ombrafell_test::write_file;
namespace fs = std::filesystem;

// Two distinct 64-character fingerprints used in every guest file the tests write. The "remove is
// case-sensitive" case passes fp_a in capitals to show that matching compares the exact text.
constexpr const char* fp_a = "abababababababababababababababababababababababababababababababab";
constexpr const char* fp_b = "2222222222222222222222222222222222222222222222222222222222222222";

// Builds the guest file in the layout the engine itself writes after a removal: two-space indent,
// name before fingerprint. The byte comparison at the end of each case can then tell whether a run
// rewrote it.
std::string two_guests() {
    return std::string("[\n  {\n    \"name\": \"Ann\",\n    \"fingerprint\": \"") + fp_a +
           "\"\n  },\n  {\n    \"name\": \"Bob\",\n    \"fingerprint\": \"" + fp_b + "\"\n  }\n]";
}

// One command-line scenario: the arguments and environment the built engine runs with, and the
// status, stdout and stderr fragment it must produce.
struct Case {
    std::string name;
    std::vector<std::string> args;  // "{D}" stands for the case's data folder
    std::map<std::string, std::string> env;  // "{D}" likewise
    std::string stdout_text;  // exact; "*" accepts anything
    // In these cases 0 is success, 2 is a usage error and 1 is a failure at run time, such as no
    // data folder or an unreadable guest file.
    int status;
    std::string stderr_part = "";  // must appear in stderr when not empty
};

// gtest calls this to print a failing parameter; printing the name alone makes failures name the
// case instead of showing the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Replaces every "{D}" with the folder, searching again from the start after each replacement. For
// example, "{D}/home" with folder "/tmp/x" becomes "/tmp/x/home".
std::string fill(std::string text, const std::string& folder) {
    for (auto at = text.find("{D}"); at != std::string::npos; at = text.find("{D}")) text.replace(at, 3, folder);
    return text;
}

// The guest-listing cases all expect list_ab because the fixture puts the same two guests in every
// place a data folder can resolve to. The "no data folder" case passes an empty environment map,
// and its expected message shows that the engine then sees neither LOCALAPPDATA nor HOME, even for
// a subcommand that reads no guests.
std::vector<Case> command_line_cases() {
    // The single JSON line that guests prints for two_guests(): compact, fingerprint before name
    // (unlike the file), entries in file order, ending in a newline.
    const std::string list_ab = std::string(R"({"event":"guests","guests":[{"fingerprint":")") + fp_a +
                                R"(","name":"Ann"},{"fingerprint":")" + fp_b + R"(","name":"Bob"}]})" + "\n";
    // With HOME set to this, the engine looks under .local/share, which the fixture fills with the
    // same file.
    const std::string home = "{D}/home";
    return {
        {"no arguments: help on stderr", {}, {}, "", 2, "Usage"},
        {"version", {"--version"}, {}, "ombrafell-stream 0.0.2\n", 0},
        {"help on stdout", {"--help"}, {}, "*", 0},
        {"help of a subcommand", {"help", "play"}, {}, "*", 0},
        {"subcommand help flag", {"serve", "--help"}, {}, "*", 0},
        {"only --data-dir", {"--data-dir", "{D}"}, {}, "", 2, "subcommand is required"},
        {"unknown subcommand", {"share"}, {}, "", 2,
         "unknown subcommand 'share'; the subcommands are serve, pair, guests, paired, play, adapters, controllers"},
        {"unknown subcommand after --data-dir", {"--data-dir", "{D}", "frobnicate", "--x"}, {}, "", 2,
         "unknown subcommand 'frobnicate'"},
        {"help of an unknown subcommand", {"help", "share"}, {}, "", 2, "unknown subcommand 'share'"},
        {"unknown option", {"serve", "--bogus"}, {}, "", 2, "--bogus"},
        {"port too large", {"serve", "--port", "65536"}, {}, "", 2, "--port"},
        {"negative port", {"serve", "--port", "-1"}, {}, "", 2, "--port"},
        {"hex is not decimal", {"play", "h", "--mbps", "0x10"}, {}, "", 2, "--mbps"},
        {"controllers in capitals", {"serve", "--controllers", "XBOX"}, {}, "", 2, "dualsense"},
        {"unknown codec lists the names", {"play", "h", "--codec", "HEVC"}, {}, "", 2, "h264, hevc, av1, pyrowave"},
        {"pair without --pin", {"pair", "h"}, {}, "", 2, "--pin"},
        {"pair without host", {"pair", "--pin", "123456"}, {}, "", 2, "host"},
        {"option given twice", {"play", "h", "--mbps", "1", "--mbps", "2"}, {}, "", 2, "--mbps"},
        {"flag given twice", {"play", "h", "--tearing", "--tearing"}, {}, "", 2, "--tearing"},
        {"value given to a flag", {"play", "h", "--tearing=true"}, {}, "", 2, "--tearing"},
        {"data-dir twice", {"--data-dir", "{D}", "guests", "--data-dir", "{D}"}, {}, "", 2},
        {"guests with no file", {"--data-dir", "{D}/none", "guests"}, {}, "{\"event\":\"guests\",\"guests\":[]}\n", 0},
        {"guests lists in file order", {"--data-dir", "{D}", "guests"}, {}, list_ab, 0},
        {"data-dir after the subcommand", {"guests", "--data-dir", "{D}"}, {}, list_ab, 0},
        {"remove of an unknown fingerprint",
         {"--data-dir", "{D}", "guests", "--remove", "33"},
         {},
         "{\"event\":\"removed\",\"removed\":false}\n" + list_ab,
         0},
        {"remove is case-sensitive",
         {"--data-dir", "{D}", "guests", "--remove", "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"},
         {},
         "{\"event\":\"removed\",\"removed\":false}\n" + list_ab,
         0},
        {"LOCALAPPDATA", {"guests"}, {{"LOCALAPPDATA", "{D}/local"}, {"HOME", "{D}"}}, list_ab, 0},
        {"XDG_DATA_HOME", {"guests"}, {{"XDG_DATA_HOME", "{D}/xdg"}, {"HOME", "{D}"}}, list_ab, 0},
        {"HOME", {"guests"}, {{"HOME", home}}, list_ab, 0},
        {"no data folder, even for controllers",
         {"controllers"},
         {},
         "{\"event\":\"error\",\"message\":\"no data folder (LOCALAPPDATA or HOME is not set)\"}\n",
         1},
        {"an invalid log filter falls back to info",
         {"--data-dir", "{D}/none", "guests"},
         {{"OMBRAFELL_LOG", "=?!,nonsense=loud"}},
         "{\"event\":\"guests\",\"guests\":[]}\n",
         0},
    };
}

// Each case runs the built program once; they are separate tests so that they run side by side.
class EngineCommandLineCase : public testing::TestWithParam<Case> {};

// Each run gets its own temporary folder, so the cases can run in parallel without touching each
// other's files.
TEST_P(EngineCommandLineCase, ArgumentsEnvironmentOutputAndStatus) {
    const Case& c = GetParam();
    TempDir dir;
    const std::string d = dir.path();
    write_file(d + "/guests.json", two_guests());
    // These match the folders the engine derives from LOCALAPPDATA ({D}/local), XDG_DATA_HOME
    // ({D}/xdg) and HOME ({D}/home plus .local/share), each ending in Ombrafell/stream.
    for (const auto* sub : {"/local/Ombrafell/stream", "/xdg/Ombrafell/stream", "/home/.local/share/Ombrafell/stream"}) {
        fs::create_directories(d + sub);
        write_file(d + sub + "/guests.json", two_guests());
    }
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a, d));
    ProcessOptions options;
    for (const auto& [k, v] : c.env) options.env[k] = fill(v, d);
    auto r = run_process(engine_path(), args, options);
    // The engine's stderr is attached so that a wrong status shows its message.
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    // "*" is used for help output, whose exact text the cases do not pin down.
    if (c.stdout_text != "*") {
        EXPECT_EQ(r.out, c.stdout_text);
    }
    if (!c.stderr_part.empty()) {
        EXPECT_THAT(r.err, testing::HasSubstr(c.stderr_part));
    }
    // Nothing is ever created by listing.
    EXPECT_FALSE(fs::exists(d + "/none"));
    // The top guest file must also survive every case byte for byte. That includes the two
    // --remove cases, whose fingerprints match no entry.
    EXPECT_EQ(read_file(d + "/guests.json"), two_guests());
}

// Test names come from the case names with every character that is not a letter or digit turned
// into an underscore, since gtest takes only such names. For example, "port too large" becomes
// port_too_large.
INSTANTIATE_TEST_SUITE_P(EngineCommandLine, EngineCommandLineCase, testing::ValuesIn(command_line_cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             // The cast to unsigned char keeps isalnum defined for bytes above
                             // 127.
                             for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// An empty LOCALAPPDATA is not treated as unset. The engine takes it as a relative path, so
// Ombrafell/stream resolves under the working directory and it finds the "[]" file there, while
// HOME points at a folder that does not exist.
TEST(EngineCommandLine, EmptyLocalAppDataIsARelativeFolder) {
    TempDir dir;
    fs::create_directories(dir.path() + "/Ombrafell/stream");
    write_file(dir.path() + "/Ombrafell/stream/guests.json", "[]");
    ProcessOptions options;
    options.env = {{"LOCALAPPDATA", ""}, {"HOME", "/nonexistent"}};
    options.cwd = dir.path();
    // With --remove, a removed event is printed before the listing, even when nothing matched.
    auto r = run_process(engine_path(), {"guests", "--remove", fp_a}, options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"event\":\"removed\",\"removed\":false}\n{\"event\":\"guests\",\"guests\":[]}\n");
}

// Two of the three entries share fp_a. One --remove drops both, reports true once, and rewrites
// the file in the engine's indented layout with only B left.
TEST(EngineCommandLine, RemoveDropsEveryEqualEntryAndSavesOnce) {
    TempDir dir;
    const std::string file = dir.path() + "/guests.json";
    write_file(file, std::string("[{\"name\":\"A\",\"fingerprint\":\"") + fp_a + "\"},{\"name\":\"B\",\"fingerprint\":\"" +
                         fp_b + "\"},{\"name\":\"A2\",\"fingerprint\":\"" + fp_a + "\"}]");
    auto r = run_process(engine_path(), {"--data-dir", dir.path(), "guests", "--remove", fp_a});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("{\"event\":\"removed\",\"removed\":true}\n") +
                         R"({"event":"guests","guests":[{"fingerprint":")" + fp_b + R"(","name":"B"}]})" + "\n");
    EXPECT_EQ(read_file(file), std::string("[\n  {\n    \"name\": \"B\",\n    \"fingerprint\": \"") + fp_b + "\"\n  }\n]");
}

TEST(EngineCommandLine, UnknownFingerprintLeavesTheFileUntouched) {
    TempDir dir;
    const std::string file = dir.path() + "/guests.json";
    // Not in the layout the engine writes: a rewrite would show.
    const std::string original = std::string("[ {\"fingerprint\":\"") + fp_a + "\", \"name\":\"Ann\"} ]\n";
    write_file(file, original);
    auto before = fs::last_write_time(file);
    auto r = run_process(engine_path(), {"--data-dir", dir.path(), "guests", "--remove", fp_b});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(file), original);
    // An unchanged timestamp shows the file was not written at all, not even with the same bytes.
    EXPECT_EQ(fs::last_write_time(file), before);
}

// An entry without a fingerprint makes loading fail. The stdout error line joins the chain
// outermost first: the file being read, then the entry number (1 for the first), then the missing
// field. The same failure is logged at ERROR on stderr.
TEST(EngineCommandLine, FailureLineCarriesTheWholeChain) {
    TempDir dir;
    write_file(dir.path() + "/guests.json", "[{\"name\":\"A\"}]");
    auto r = run_process(engine_path(), {"--data-dir", dir.path(), "guests"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "{\"event\":\"error\",\"message\":\"reading " + dir.path() +
                         "/guests.json: entry 1: missing field `fingerprint`\"}\n");
    EXPECT_THAT(r.err, testing::HasSubstr("ERROR ombrafell_stream: reading"));
}

// The data in "not json" makes the engine fail, so it must write an error line to stdout. The
// echoed status shows it still exits with 1 when that write cannot succeed.
TEST(EngineCommandLine, ClosedStdoutDoesNotKillTheEngine) {
    TempDir dir;
    write_file(dir.path() + "/guests.json", "not json");
    // The shell closes the engine's stdout before it writes its error line.
    auto r = run_process("/bin/sh", {"-c", "\"$0\" --data-dir \"$1\" guests >&-; echo status=$?", engine_path(),
                                     dir.path()});
    EXPECT_THAT(r.out, testing::HasSubstr("status=1"));
}

// Parsed values, checked in-process.
template <class T>
T parsed(std::vector<std::string> args) {
    // parse_command_line takes the whole argv, so a program name goes first. If parsing fails or
    // yields another subcommand, a failure is recorded and T{} is returned, so the caller's own
    // checks still run.
    args.insert(args.begin(), "ombrafell-stream");
    auto outcome = parse_command_line(args);
    EXPECT_TRUE(outcome.cli.has_value()) << outcome.err;
    if (!outcome.cli) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(outcome.cli->command));
    return std::holds_alternative<T>(outcome.cli->command) ? std::get<T>(outcome.cli->command) : T{};
}

// Bare serve: port 47910, screen 0, automatic controller emulation, and no name, frame-rate cap or
// stay-awake.
TEST(CommandLineValues, ServeDefaultsAndChoices) {
    auto s = parsed<ServeArgs>({"serve"});
    EXPECT_EQ(s.port, 47910);
    EXPECT_EQ(s.screen, 0u);
    EXPECT_EQ(s.controllers, input::Emulation::automatic);
    EXPECT_FALSE(s.name);
    EXPECT_FALSE(s.max_fps);
    EXPECT_FALSE(s.stay_awake);

    // "--port=0" shows the equals form is taken and that 0 is inside the range. "--max-fps 0"
    // yields a set value of 0, which differs from the unset default. The name keeps its leading
    // and trailing spaces.
    auto t = parsed<ServeArgs>({"serve", "--port=0", "--controllers", "xbox", "--max-fps", "0", "--stay-awake",
                                "--name", "  spaced  "});
    EXPECT_EQ(t.port, 0);
    // Only the stored enum value is checked; "xbox" parses to 1.
    EXPECT_EQ(static_cast<int>(t.controllers), 1);
    EXPECT_EQ(t.max_fps, 0);
    EXPECT_TRUE(t.stay_awake);
    EXPECT_EQ(t.name, "  spaced  ");
}

// A name goes to other devices in control messages: one too long for them is refused here,
// counted as the messages write it (a quote or a control character takes more than a byte).
TEST(CommandLineValues, NamesTooLongForTheControlChannelAreRefused) {
    // The limit counts the name as JSON writes it, including its two quotes. If most were 100, a
    // plain name of 98 bytes would be taken and one of 99 refused; 50 quotes would be written as
    // 100 bytes plus 2, and 17 control characters as 102 plus 2, so both are refused.
    const std::size_t most = net::control::max_name_json_bytes;
    struct Case {
        std::string what;
        std::string name;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"the longest plain name", std::string(most - 2, 'n'), true},
        {"one byte more", std::string(most - 1, 'n'), false},
        {"quotes written as two bytes each", std::string((most - 2) / 2 + 1, '"'), false},
        {"control characters written as six bytes each", std::string((most - 2) / 6 + 1, '\x01'), false},
        {"a name of 64 KiB", std::string(64 * 1024, 'n'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each length case goes through all three subcommands that take --name, since each must
        // apply the same limit.
        for (std::vector<std::string> args : {std::vector<std::string>{"ombrafell-stream", "serve", "--name"},
                                              std::vector<std::string>{"ombrafell-stream", "pair", "h", "--pin", "1",
                                                                       "--name"},
                                              std::vector<std::string>{"ombrafell-stream", "play", "h", "--name"}}) {
            SCOPED_TRACE(args[1]);
            args.push_back(c.name);
            const auto outcome = parse_command_line(args);
            if (c.taken) {
                // The message is cut to 300 characters so that an unexpected failure does not
                // print a 64 KiB name.
                EXPECT_TRUE(outcome.cli.has_value()) << outcome.err.substr(0, 300);
            } else {
                EXPECT_FALSE(outcome.cli.has_value());
                EXPECT_EQ(outcome.exit_status, 2);
                EXPECT_THAT(outcome.err, testing::StartsWith("error: the value of '--name' is too long to send to "
                                                             "other devices: "));
                EXPECT_THAT(outcome.err, testing::HasSubstr("at most " + std::to_string(most)));
            }
        }
    }
}

// --data-dir is a global option and is taken on either side of the subcommand.
TEST(CommandLineValues, DataDirBeforeOrAfterTheSubcommand) {
    for (auto args : {std::vector<std::string>{"ombrafell-stream", "--data-dir", "D", "serve"},
                      std::vector<std::string>{"ombrafell-stream", "serve", "--data-dir", "D"}}) {
        auto outcome = parse_command_line(args);
        ASSERT_TRUE(outcome.cli);
        EXPECT_EQ(outcome.cli->data_dir, fs::path("D"));
    }
}

TEST(CommandLineValues, PlayOptions) {
    // With only a host, nothing is unshared and the codec stays unset, leaving the choice to later
    // code.
    auto bare = parsed<PlayArgs>({"play", "host"});
    EXPECT_TRUE(bare.unshared.empty());
    EXPECT_FALSE(bare.codec);

    // --unshare may repeat, before or after the host, and the values keep their order. 4294967295
    // is the largest 32-bit unsigned value and is accepted for --mbps. 0 is accepted for --fps and
    // --height.
    auto p = parsed<PlayArgs>({"play", "--unshare", "054c:0ce6", "host", "--unshare", "045e:0b13", "--codec", "av1",
                               "--fps", "0", "--height", "0", "--mbps", "4294967295", "--adapter", "2", "--report",
                               "r.json", "--keep-black-bars", "--fullscreen"});
    EXPECT_EQ(p.host, "host");
    EXPECT_EQ(p.unshared, (std::vector<std::string>{"054c:0ce6", "045e:0b13"}));
    EXPECT_EQ(p.codec, codec::Codec::av1);
    EXPECT_EQ(p.fps, 0);
    EXPECT_EQ(p.height, 0);
    EXPECT_EQ(p.mbps, 4294967295u);
    EXPECT_EQ(p.adapter, 2u);
    EXPECT_EQ(p.report, fs::path("r.json"));
    EXPECT_TRUE(p.keep_black_bars);
    EXPECT_TRUE(p.fullscreen);
    EXPECT_FALSE(p.tearing);

    EXPECT_FALSE(parsed<GuestsArgs>({"guests"}).remove);
    // The result is dereferenced without a check because adapters with a trailing --data-dir is
    // expected to parse.
    EXPECT_TRUE(std::holds_alternative<AdaptersArgs>(
        parse_command_line({"ombrafell-stream", "adapters", "--data-dir", "D"}).cli->command));
}

}  // namespace
}  // namespace ombrafell_stream
