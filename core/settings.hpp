// The user's choices for the desktop app, kept in `settings.json` in the app data folder,
// and what they turn into: engine arguments for hosting and the options of a stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/address.hpp"
#include "core/backend.hpp"
#include "core/error.hpp"
#include "core/words.hpp"

namespace ombrafell_core::settings {

// What automatic stream mode favours.
enum class Favor : std::uint8_t { frame_rate = 0, quality = 1 };

// How this PC wants its streams when it joins a host (the `stream` key).
struct StreamSettings {
    bool optimize_automatically = true;
    Favor favor = Favor::frame_rate;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;  // width, height
    std::optional<std::uint32_t> fps = 60;
    std::optional<std::uint32_t> bitrate_kbps;
    backend::DisplayMode display_mode = backend::DisplayMode::borderless;
    backend::VideoCodec codec = backend::VideoCodec::auto_;
    std::optional<bool> vsync;
    bool performance_overlay = false;
    std::vector<std::string> unshared_controllers;  // controller keys
    bool cut_black_bars = true;

    // The message of the first broken range rule, or nothing when every set value is in range.
    std::optional<std::string> validate() const;
    // The options of a stream run with these settings.
    backend::StreamOptions to_options() const;

    friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

struct Settings {
    StreamSettings stream;
    backend::ControllerEmulation host_controllers = backend::ControllerEmulation::automatic;
    std::vector<std::string> recent_hosts;  // most recent first, at most 5
    std::vector<std::string> paired_hosts;  // in the order they were first marked
    std::optional<std::string> display_name;
    std::optional<std::uint16_t> host_max_fps;
    bool host_stay_awake = false;
    bool host_auto_allow = false;
    bool no_update_checks = false;

    // The settings in `folder`, or the defaults when the file is missing or unreadable (an
    // unreadable file is logged). Hosts and controller keys that are not valid are dropped.
    // Never writes.
    static Settings load(const std::filesystem::path& folder);
    // Writes the settings into `folder` (made when missing) without ever leaving a partly
    // written file: a failed save keeps the earlier file whole. `Io` or `Json` on failure.
    Status save(const std::filesystem::path& folder) const;
    // Loads, changes and saves as one step: updates made this way from several threads at
    // once never lose one another's changes.
    static Status update(const std::filesystem::path& folder, const std::function<void(Settings&)>& change);

    // Reads a settings record: a missing key takes its default and an unknown key is
    // ignored; a repeated key, a wrong type, a number that does not fit or a word outside
    // its list fails the whole record with `Json` and the reason.
    static Result<Settings> parse(std::string_view text);
    // The file's form: pretty JSON, two-space indent, no final line break.
    std::string to_text() const;

    // Engine arguments for `serve` (and `name_args` for `pair` and `play`).
    std::vector<std::string> host_fps_args() const;
    std::vector<std::string> host_awake_args() const;
    std::vector<std::string> name_args() const;

    void remember_host(const address::HostAddress& host);
    void mark_paired(const address::HostAddress& host);
    void forget_paired(const address::HostAddress& host);

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The record as JSON, camelCase keys in the file's order.
void to_json(nlohmann::ordered_json& out, const StreamSettings& stream);
void to_json(nlohmann::ordered_json& out, const Settings& settings);

// A display name without control characters, trimmed of white space and cut to its first
// 32 characters; nothing when no name is left.
std::optional<std::string> clean_name(std::string_view text);

}  // namespace ombrafell_core::settings

template <>
struct ombrafell_core::words::Table<ombrafell_core::settings::Favor> {
    static constexpr std::array<std::string_view, 2> words = {"frame-rate", "quality"};
};
