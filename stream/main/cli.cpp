/*
 * Turns the process arguments into a ParseOutcome with CLI11. Text options are collected as
 * optional strings through text_option and validated after CLI11 has parsed. Range checks, name
 * lists and device name sizes therefore produce this program's own messages, carried out by
 * UsageError. Help, version and every error end in the catch blocks of parse_command_line. These
 * fill out or err, set status 2 for errors and append the help of the subcommand concerned. A
 * successful parse yields a Cli holding the data directory and one Command alternative.
 */
#include "stream/main/cli.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

#include <CLI/CLI.hpp>

#include "stream/net/control.hpp"

namespace ombrafell_stream {
namespace {

// Thrown for refusals this file detects itself; it is not a CLI11 error and is caught separately
// at the end of parse_command_line.
struct UsageError {
    std::string message;
};

// A value given to a flag (`--tearing=true`) is refused: flags take no value.
const std::vector<std::string> flag_names = {"--stay-awake", "--tearing", "--fullscreen", "--statistics",
                                             "--keep-black-bars"};

// Requiring every character to be an ASCII digit refuses empty text, signs and spaces; from_chars
// into 64 bits reports overflow, and the last comparison enforces T's range. Example: --port 70000
// exceeds 65535 and gives "expected a whole number from 0 to 65535".
template <class T>
T parse_unsigned(const std::string& option, const std::string& text) {
    bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!digits || ec != std::errc() || end != text.data() + text.size() || value > std::numeric_limits<T>::max()) {
        throw UsageError{"invalid value '" + text + "' for '" + option + "': expected a whole number from 0 to " +
                         std::to_string(std::numeric_limits<T>::max())};
    }
    return static_cast<T>(value);
}

// A device name goes to other devices in control messages, which it must fit.
std::optional<std::string> device_name_option(const std::optional<std::string>& name) {
    // Absent stays absent; a given name is measured as name_json_bytes reports and refused above
    // max_name_json_bytes.
    if (!name) return name;
    const auto bytes = net::control::name_json_bytes(*name);
    if (bytes > net::control::max_name_json_bytes) {
        throw UsageError{"the value of '--name' is too long to send to other devices: " + std::to_string(bytes) +
                         " bytes as written in a message (quotes and escaped characters included), at most " +
                         std::to_string(net::control::max_name_json_bytes)};
    }
    return name;
}

template <class T>
std::optional<T> parse_optional(const std::string& option, const std::optional<std::string>& text) {
    // An absent option is not checked at all and stays nullopt.
    if (!text) return std::nullopt;
    return parse_unsigned<T>(option, *text);
}

// Appends one "  - name: text" line per value under "Possible values:".
std::string choices_help(std::string help, const std::vector<std::pair<std::string, std::string>>& values) {
    help += "\nPossible values:";
    for (const auto& [name, text] : values) help += "\n  - " + name + ": " + text;
    return help;
}

std::string choice_names(const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out;
    // Comma-separated names for error messages, such as "a, b" for two values.
    for (const auto& v : values) out += (out.empty() ? "" : ", ") + v.first;
    return out;
}

// Keeps a text option as "absent unless given".
CLI::Option* text_option(CLI::App* app, const std::string& name, std::optional<std::string>& target,
                         const std::string& value_name, const std::string& help) {
    // The callback runs only when the option appears, so target keeps nullopt otherwise; the value
    // stays text until parse_command_line validates it.
    return app
        ->add_option_function<std::string>(
            name, [&target](const std::string& v) { target = v; }, help)
        ->type_name(value_name);
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
    ParseOutcome outcome;

    CLI::App app{"Ombrafell's streaming program", "ombrafell-stream"};
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string("ombrafell-stream ") + version, "Print version");
    // Exactly one subcommand, no more and no fewer.
    app.require_subcommand(1, 1);
    app.get_formatter()->column_width(28);
    app.footer("");

    std::optional<std::string> data_dir;
    text_option(&app, "--data-dir", data_dir, "DATA_DIR",
                "Folder for this device's identity and paired devices (default: Ombrafell's data folder, "
                "`stream` subfolder)");

    // The --controllers help and its error list both come from this one table.
    const std::vector<std::pair<std::string, std::string>> emulation_values = [] {
        std::vector<std::pair<std::string, std::string>> v;
        for (auto e : input::all_emulations) v.emplace_back(std::string(input::name(e)), std::string(input::help(e)));
        return v;
    }();
    // Likewise for codecs: the --codec help and its error list share this table.
    const std::vector<std::pair<std::string, std::string>> codec_values = [] {
        std::vector<std::pair<std::string, std::string>> v;
        for (auto c : codec::all_codecs) v.emplace_back(std::string(codec::name(c)), std::string(codec::help(c)));
        return v;
    }();

    auto subcommand = [&app](const std::string& name, const std::string& help) {
        auto* sub = app.add_subcommand(name, help);
        sub->fallthrough();  // --data-dir may also stand among the subcommand's arguments
        // Each subcommand gets its own -h/--help, so "play --help" prints play's help.
        sub->set_help_flag("-h,--help", "Print help");
        return sub;
    };

    // serve
    std::optional<std::string> serve_port, serve_screen, serve_name, serve_controllers, serve_max_fps;
    bool stay_awake = false;
    // Flags collected here are checked after parsing for repetition.
    std::vector<const CLI::Option*> flags;
    auto* serve = subcommand("serve", "Share this PC's screen; commands arrive on stdin (one JSON object per line)");
    text_option(serve, "--port", serve_port, "PORT", "UDP port [default: 47910]");
    text_option(serve, "--screen", serve_screen, "SCREEN", "Which screen to share (0 = the first) [default: 0]");
    text_option(serve, "--name", serve_name, "NAME", "This host's name, shown to guests");
    text_option(serve, "--controllers", serve_controllers, "CONTROLLERS",
                choices_help("What friends' controllers appear as on this PC (Linux: always an Xbox controller) "
                             "[default: automatic]",
                             emulation_values));
    text_option(serve, "--max-fps", serve_max_fps, "MAX_FPS",
                "Stream at most this many frames per second, whatever guests ask for (saves battery and power)");
    flags.push_back(serve->add_flag("--stay-awake", stay_awake,
                    "Keep this PC from sleeping for as long as it shares, not only while it streams (Windows; on "
                    "Linux the front end holds the device awake)"));

    // pair
    std::string pair_host, pair_pin;
    std::optional<std::string> pair_name;
    auto* pair = subcommand("pair", "Pair with a host using the PIN it shows");
    pair->add_option("host", pair_host, "The host's address or name")->required()->type_name("HOST");
    pair->add_option("--pin", pair_pin, "The PIN shown on the host")->required()->type_name("PIN");
    text_option(pair, "--name", pair_name, "NAME", "This device's name, as the host will list it");

    // guests
    std::optional<std::string> guests_remove;
    auto* guests = subcommand("guests",
                              "List the guests paired with this host, or remove one (works while not sharing; while "
                              "sharing, the running `serve` does this)");
    text_option(guests, "--remove", guests_remove, "REMOVE", "Remove the guest with this certificate fingerprint");

    // paired
    std::string paired_host;
    auto* paired = subcommand("paired", "Check whether this device is paired with a host");
    paired->add_option("host", paired_host, "The host's address or name")->required()->type_name("HOST");

    // play
    std::string play_host;
    std::optional<std::string> play_name, play_codec, play_mbps, play_fps, play_height, play_adapter, play_report;
    std::vector<std::string> unshared;
    bool tearing = false, fullscreen = false, statistics = false, keep_black_bars = false;
    auto* play = subcommand("play", "Show a host's screen in a window and send it keyboard, mouse and controller input");
    play->add_option("host", play_host, "The host's address or name")->required()->type_name("HOST");
    text_option(play, "--name", play_name, "NAME", "This device's name");
    text_option(play, "--codec", play_codec, "CODEC",
                choices_help("Video codec (default: the best both sides support)", codec_values));
    text_option(play, "--mbps", play_mbps, "MBPS", "Bitrate in Mbit/s (default: adapted to the connection by the host)");
    text_option(play, "--fps", play_fps, "FPS", "Frames per second (default: this screen's refresh rate)");
    text_option(play, "--height", play_height, "HEIGHT",
                "Stream height in pixels; the width follows the host screen's shape, and the host never goes above "
                "its own resolution (default: this screen's height)");
    text_option(play, "--adapter", play_adapter, "ADAPTER",
                "Vulkan graphics card to decode on (see `adapters`); default: the first that can decode");
    flags.push_back(play->add_flag("--tearing", tearing,
                   "Show each frame the moment it arrives: lowest delay, but the picture may tear. Default: at the "
                   "display's next refresh (no tearing, nothing queues up)"));
    flags.push_back(play->add_flag("--fullscreen", fullscreen,
                   "Start in full screen (Ctrl+Alt+Shift+X switches; Ctrl+Alt+Shift+Q quits)"));
    flags.push_back(play->add_flag("--statistics", statistics, "Show the stream's statistics in the window title"));
    text_option(play, "--report", play_report, "REPORT", "Write the statistics to this file when the stream ends");
    // allow_extra_args(false) makes each --unshare take one value, and TakeAll keeps every
    // repetition: "--unshare 045e:028e --unshare 054c:09cc" gives two entries.
    play->add_option("--unshare", unshared,
                     "A controller to keep local (not shared), as `vvvv:pppp`; repeat for several")
        ->type_name("UNSHARED")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    flags.push_back(play->add_flag("--keep-black-bars", keep_black_bars,
                   "Ask the host to stream its whole screen, black bars included (it cuts full black bars around "
                   "the game by default)"));

    // These two have no options; they are recognised through got_subcommand below.
    subcommand("adapters", "List this PC's Vulkan graphics cards and what they can encode and decode");
    subcommand("controllers", "List the controllers connected to this PC (JSON)");

    // Renders the normal help text of the top-level app or of one subcommand.
    auto help_of = [&](const CLI::App* which) { return which->help("", CLI::AppFormatMode::Normal); };
    // Lists every registered subcommand in registration order: serve, pair, guests, paired, play,
    // adapters, controllers.
    auto unknown_subcommand = [&](const std::string& name) {
        std::string known;
        for (const auto* sub : app.get_subcommands({})) known += (known.empty() ? "" : ", ") + sub->get_name();
        return "unknown subcommand '" + name + "'; the subcommands are " + known;
    };
    // The first argument that stands where the subcommand goes, if any: not an option and not
    // the value of --data-dir.
    auto subcommand_word = [&]() -> std::optional<std::string> {
        // Starts after the program name. The value after a separate --data-dir is skipped, while
        // --data-dir=x is one token starting with '-'. Example: "--data-dir d plya" yields "plya".
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--data-dir") {
                ++i;
            } else if (args[i].empty() || args[i][0] != '-') {
                return args[i];
            }
        }
        return std::nullopt;
    };

    // With no arguments at all, the top-level help goes to standard error with status 2.
    if (args.size() <= 1) {
        outcome.exit_status = 2;
        outcome.err = help_of(&app);
        return outcome;
    }
    // `help` and `help SUBCOMMAND` print help, as `--help` does.
    if (args[1] == "help") {
        const CLI::App* which = &app;
        // "help play" prints play's help; an unknown name such as "help foo" gives status 2, an
        // error and the top-level help.
        if (args.size() > 2) {
            try {
                which = app.get_subcommand(args[2]);
            } catch (const CLI::OptionNotFound&) {
                outcome.exit_status = 2;
                outcome.err = "error: " + unknown_subcommand(args[2]) + "\n\n" + help_of(&app);
                return outcome;
            }
        }
        outcome.out = help_of(which);
        return outcome;
    }

    std::vector<const char*> argv;
    // The pointers refer to the strings in args, which outlive the parse call; argv[0] is the
    // program name.
    for (const auto& a : args) argv.push_back(a.c_str());

    // The subcommand the arguments name, for usage messages.
    auto concerned = [&]() -> const CLI::App* {
        // Prefers the subcommand CLI11 parsed, then the first argument that equals a subcommand
        // name, so a failed "play" still shows play's help; otherwise the top-level help.
        for (auto* sub : app.get_subcommands()) return sub;
        for (std::size_t i = 1; i < args.size(); ++i) {
            for (const auto* sub : app.get_subcommands({})) {
                if (sub->get_name() == args[i]) return sub;
            }
        }
        return &app;
    };

    try {
        // Runs before CLI11 sees the arguments; the starts-with test means "--tearing=true" is
        // refused with "unexpected value 'true' for '--tearing'".
        for (std::size_t i = 1; i < args.size(); ++i) {
            for (const auto& flag : flag_names) {
                if (args[i].rfind(flag + "=", 0) == 0) {
                    throw UsageError{"unexpected value '" + args[i].substr(flag.size() + 1) + "' for '" + flag +
                                     "' found; no more were expected"};
                }
            }
        }
        app.parse(static_cast<int>(argv.size()), argv.data());
        // A flag given twice, as in "--tearing --tearing", is refused.
        for (const auto* flag : flags) {
            if (flag->count() > 1) {
                throw UsageError{"the argument '" + flag->get_name() + "' cannot be used multiple times"};
            }
        }

        Cli cli;
        // The global --data-dir applies to every subcommand; when it is absent, Cli keeps nullopt.
        if (data_dir) cli.data_dir = std::filesystem::path(*data_dir);
        // parsed() tells which subcommand was named; only one can be, since exactly one is
        // required.
        if (serve->parsed()) {
            ServeArgs s;
            // Checks run in order and the first failure throws, so one error is reported at a
            // time; omitted options keep the ServeArgs defaults.
            if (serve_port) s.port = parse_unsigned<std::uint16_t>("--port", *serve_port);
            if (serve_screen) s.screen = parse_unsigned<std::uint32_t>("--screen", *serve_screen);
            s.name = device_name_option(serve_name);
            if (serve_controllers) {
                // An unknown name yields nullopt and an error listing every accepted name.
                auto e = input::from_name(*serve_controllers);
                if (!e) {
                    throw UsageError{"invalid value '" + *serve_controllers + "' for '--controllers': possible values: " +
                                     choice_names(emulation_values)};
                }
                s.controllers = *e;
            }
            // --max-fps has no default: when absent, no cap is set here.
            s.max_fps = parse_optional<std::uint16_t>("--max-fps", serve_max_fps);
            s.stay_awake = stay_awake;
            cli.command = s;
        } else if (pair->parsed()) {
            // Aggregate order is host, pin, name.
            cli.command = PairArgs{pair_host, pair_pin, device_name_option(pair_name)};
        } else if (guests->parsed()) {
            cli.command = GuestsArgs{guests_remove};
        } else if (paired->parsed()) {
            cli.command = PairedArgs{paired_host};
        } else if (play->parsed()) {
            PlayArgs p;
            p.host = play_host;
            p.name = device_name_option(play_name);
            if (play_codec) {
                auto c = codec::from_name(*play_codec);
                if (!c) {
                    throw UsageError{"invalid value '" + *play_codec + "' for '--codec': possible values: " +
                                     choice_names(codec_values)};
                }
                p.codec = *c;
            }
            // Each numeric option is checked against its own field width: --mbps and --adapter up
            // to 4294967295, --fps and --height up to 65535.
            p.mbps = parse_optional<std::uint32_t>("--mbps", play_mbps);
            p.fps = parse_optional<std::uint16_t>("--fps", play_fps);
            p.height = parse_optional<std::uint16_t>("--height", play_height);
            p.adapter = parse_optional<std::uint32_t>("--adapter", play_adapter);
            p.tearing = tearing;
            p.fullscreen = fullscreen;
            p.statistics = statistics;
            if (play_report) p.report = std::filesystem::path(*play_report);
            p.unshared = unshared;
            p.keep_black_bars = keep_black_bars;
            cli.command = p;
        } else if (app.got_subcommand("adapters")) {
            cli.command = AdaptersArgs{};
        } else if (app.got_subcommand("controllers")) {
            cli.command = ControllersArgs{};
        } else {
            // Reached when no subcommand parsed; the message matches the one used for a missing
            // subcommand below.
            throw UsageError{"a subcommand is required but one was not provided"};
        }
        outcome.cli = std::move(cli);
        return outcome;
    } catch (const CLI::CallForHelp&) {
        outcome.out = help_of(concerned());
        return outcome;
    } catch (const CLI::CallForAllHelp&) {
        outcome.out = help_of(concerned());
        return outcome;
    } catch (const CLI::CallForVersion& v) {
        // The version text is built here, with a trailing newline, rather than taken from the
        // exception.
        outcome.out = std::string("ombrafell-stream ") + version + "\n";
        return outcome;
    } catch (const CLI::ParseError& e) {
        // Any other CLI11 parse failure is a usage error with status 2.
        outcome.exit_status = 2;
        std::string message = e.what();
        // CLI11's missing-subcommand error is rewritten. If a word stands where the subcommand
        // goes, that word is named as unknown along with the list of subcommands; otherwise the
        // program's own wording is used.
        if (dynamic_cast<const CLI::RequiredError*>(&e) && message == "A subcommand is required") {
            const auto word = subcommand_word();
            message = word ? unknown_subcommand(*word) : "a subcommand is required but one was not provided";
        }
        // Errors go to standard error as "error: message", a blank line, then the help.
        outcome.err = "error: " + message + "\n\n" + help_of(concerned());
        return outcome;
    } catch (const UsageError& e) {
        outcome.exit_status = 2;
        outcome.err = "error: " + e.message + "\n\n" + help_of(concerned());
        return outcome;
    }
}

}  // namespace ombrafell_stream
