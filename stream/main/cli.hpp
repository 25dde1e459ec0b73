// The engine's command line: one global option and seven subcommands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stream/codec.hpp"
#include "stream/input.hpp"

namespace ombrafell_stream {

struct ServeArgs {
    std::uint16_t port = 47910;
    std::uint32_t screen = 0;
    std::optional<std::string> name;
    input::Emulation controllers = input::Emulation::automatic;
    std::optional<std::uint16_t> max_fps;
    bool stay_awake = false;
};

struct PairArgs {
    std::string host;
    std::string pin;
    std::optional<std::string> name;
};

struct GuestsArgs {
    std::optional<std::string> remove;
};

struct PairedArgs {
    std::string host;
};

struct PlayArgs {
    std::string host;
    std::optional<std::string> name;
    std::optional<codec::Codec> codec;
    std::optional<std::uint32_t> mbps;
    std::optional<std::uint16_t> fps;
    std::optional<std::uint16_t> height;
    std::optional<std::uint32_t> adapter;
    bool tearing = false;
    bool fullscreen = false;
    bool statistics = false;
    std::optional<std::filesystem::path> report;
    std::vector<std::string> unshared;
    bool keep_black_bars = false;
};

struct AdaptersArgs {};
struct ControllersArgs {};

// One variant per subcommand, in the order serve, pair, guests, paired, play, adapters,
// controllers.
using Command = std::variant<ServeArgs, PairArgs, GuestsArgs, PairedArgs, PlayArgs, AdaptersArgs, ControllersArgs>;

struct Cli {
    std::optional<std::filesystem::path> data_dir;
    Command command;
};

// What parsing the process arguments came to: either a command line to run, or an exit
// status with text for standard output and standard error (help, version, usage errors).
struct ParseOutcome {
    std::optional<Cli> cli;
    int exit_status = 0;
    std::string out;
    std::string err;
};

ParseOutcome parse_command_line(const std::vector<std::string>& args);

inline constexpr std::uint16_t default_port = 47910;
inline constexpr const char* version = "0.0.2";

}  // namespace ombrafell_stream
