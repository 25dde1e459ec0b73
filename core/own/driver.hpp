// Machine-wide set-up for hosting: the inbound firewall rule for the engine and the virtual
// gamepad driver. Both are tested without elevation and installed or removed with one
// elevated PowerShell run each. Every outside program runs supervised, with a time limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ombrafell_core::own::driver {

// The firewall rule's display name and the engine's fixed port.
inline constexpr std::string_view rule_name = "Ombrafell streaming";

// The driver package folder beside the running app: `Failed` when its device-setup tool is
// missing, `Io` when the app's own path is unavailable.
Result<std::filesystem::path> package();

// Whether the driver is installed, and whether the firewall rule exists. Any failure reads
// as "no".
bool ready();
bool firewall_ready();

// Installs the driver (when `driver`) and the firewall rule for `program` and `port` (when
// `firewall`) in one elevated run.
Status install(bool driver, bool firewall, const std::filesystem::path& program, std::uint16_t port);
// Removes the driver, its driver-store packages and its certificate.
Status uninstall();
// Removes the firewall rule when it exists.
Status remove_firewall_rule();

// Runs `script` in an elevated PowerShell, through an unelevated one; the elevated run's
// exit code, or the runner's error.
Result<int> run_elevated(std::string_view label, std::string_view script);

// A PowerShell single-quoted string holding exactly `text`: every character PowerShell
// reads as a single quote (' and U+2018 to U+201B) is doubled.
std::string quote_text(std::string_view text);
std::string quote(const std::filesystem::path& path);

// UTF-8 text as UTF-16LE bytes in standard base64, as PowerShell's -EncodedCommand takes it.
std::string encode_command(std::string_view script);

}  // namespace ombrafell_core::own::driver
