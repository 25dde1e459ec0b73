// Runs one parsed command line: data folder, device name and the subcommands that the
// entry carries out itself (guests, pair, paired).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "stream/error.hpp"
#include "stream/main/cli.hpp"

namespace ombrafell_stream {

// The engine's data folder: --data-dir as given; else LOCALAPPDATA (even when empty),
// XDG_DATA_HOME or HOME with Ombrafell's folder below it; none when no rule applies.
std::optional<std::filesystem::path> data_folder(const std::optional<std::filesystem::path>& data_dir);

inline constexpr const char* no_data_folder_message = "no data folder (LOCALAPPDATA or HOME is not set)";

// This device's display name: the explicit name as given; else COMPUTERNAME, HOSTNAME,
// the trimmed /etc/hostname, or "Ombrafell device".
std::string device_name(const std::optional<std::string>& explicit_name);

// Fixes the data folder and runs the subcommand.
Status run(const Cli& cli);

}  // namespace ombrafell_stream
