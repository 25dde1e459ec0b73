/*
 * Reads, cleans, writes and applies the app's settings file. parse turns JSON text into Settings
 * through read_settings and read_stream, which read each known key by type with Members. load
 * falls back to defaults when the file is missing or unreadable and then drops invalid list
 * entries. save writes the JSON built by the to_json functions. update holds a process-wide lock
 * across load, change and save, so two updates in this process cannot lose each other's changes.
 * The remaining methods turn settings into host arguments and stream options.
 */
#include "core/settings.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/controllers.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "stream/files.hpp"
#include "stream/json.hpp"
#include "stream/log.hpp"

namespace ombrafell_core::settings {
namespace {

namespace json = ombrafell_stream::json;
namespace logging = ombrafell_stream::logging;
using json_write::Json;
using json_write::or_null;

constexpr const char* target = "ombrafell_core::settings";
constexpr const char* file_name = "settings.json";
// Recent hosts are cut to this many both when loaded and when a host is remembered.
constexpr std::size_t recent_limit = 5;

// A reading failure: the reason, naming the key.
using Read = ombrafell_stream::Result<void, std::string>;

// Reads the members of one JSON object by name; each `read` leaves its output alone when
// the key is missing.
class Members {
public:
    // Keeps a reference to the object, so a Members must not outlive the value it reads; the
    // prefix is put before each key in messages.
    Members(const json::Value& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

    static Read require_object(const json::Value& value, std::string_view where) {
        if (value.is_object()) return {};
        return fmt::format("{}expected an object, found {}", where, json::type_name(value));
    }

    Read read(const char* key, bool& out) const {
        return with(key, [&](const json::Value& v) -> Read {
            if (!v.is_boolean()) return wrong(key, "a boolean", v);
            out = v.get<bool>();
            return {};
        });
    }

    // null clears the value and a boolean sets it; e.g. "vsync": null gives nullopt.
    Read read(const char* key, std::optional<bool>& out) const {
        return with(key, [&](const json::Value& v) -> Read {
            if (!v.is_null() && !v.is_boolean()) return wrong(key, "a boolean or null", v);
            out = v.is_null() ? std::nullopt : std::optional<bool>(v.get<bool>());
            return {};
        });
    }

    template <class N>
    Read read(const char* key, std::optional<N>& out) const {
        return with(key, [&](const json::Value& v) -> Read {
            if (v.is_null()) {
                out.reset();
                return {};
            }
            N n{};
            OMB_TRY(number(key, v, n));
            out = n;
            return {};
        });
    }

    Read read(const char* key, std::optional<std::string>& out) const {
        return with(key, [&](const json::Value& v) -> Read {
            if (v.is_null()) {
                out.reset();
                return {};
            }
            if (!v.is_string()) return wrong(key, "a string or null", v);
            out = v.get<std::string>();
            return {};
        });
    }

    // The list is built apart and replaces `out` only once every element has proved to be a
    // string.
    Read read(const char* key, std::vector<std::string>& out) const {
        return with(key, [&](const json::Value& v) -> Read {
            if (!v.is_array()) return wrong(key, "an array of strings", v);
            std::vector<std::string> list;
            for (const auto& element : v) {
                if (!element.is_string()) return wrong(key, "an array of strings", element);
                list.push_back(element.get<std::string>());
            }
            out = std::move(list);
            return {};
        });
    }

    Read read(const char* key, std::optional<std::pair<std::uint32_t, std::uint32_t>>& out) const {
        // e.g. [1920, 1080] gives (1920, 1080); [1920] fails with "found 1 elements"; each element
        // must fit 32 bits.
        return with(key, [&](const json::Value& v) -> Read {
            if (v.is_null()) {
                out.reset();
                return {};
            }
            if (!v.is_array()) return wrong(key, "an array of two numbers or null", v);
            if (v.size() != 2) {
                return fmt::format("`{}{}`: expected an array of two numbers, found {} elements", prefix_, key,
                                   v.size());
            }
            std::uint32_t width = 0, height = 0;
            OMB_TRY(number(key, v[0], width));
            OMB_TRY(number(key, v[1], height));
            out = std::pair(width, height);
            return {};
        });
    }

    // A word of an enumeration's table; any other word fails.
    template <class E>
    Read read_word(const char* key, E& out) const {
        // On an unknown word, the message lists every word of the table in order, each quoted and
        // separated by commas.
        return with(key, [&](const json::Value& v) -> Read {
            if (!v.is_string()) return wrong(key, "a string", v);
            const auto& text = v.get_ref<const std::string&>();
            auto value = words::from_word<E>(text);
            if (!value) {
                std::string expected;
                for (auto word : words::Table<E>::words) {
                    expected += expected.empty() ? "" : ", ";
                    expected += fmt::format("\"{}\"", word);
                }
                return fmt::format("`{}{}`: unknown word {}, expected one of {}", prefix_, key, error::quoted(text),
                                   expected);
            }
            out = *value;
            return {};
        });
    }

    Read read_controllers(const char* key, backend::ControllerEmulation& out) const {
        // Only the type is checked here; the text goes as it is to backend::controller_emulation.
        return with(key, [&](const json::Value& v) -> Read {
            if (!v.is_string()) return wrong(key, "a string", v);
            out = backend::controller_emulation(v.get_ref<const std::string&>());
            return {};
        });
    }

private:
    template <class F>
    Read with(const char* key, F&& read_value) const {
        auto it = object_.find(key);
        if (it == object_.end()) return {};
        return read_value(*it);
    }

    std::string wrong(const char* key, std::string_view expected, const json::Value& found) const {
        return fmt::format("`{}{}`: expected {}, found {}", prefix_, key, expected, json::type_name(found));
    }

    template <class N>
    Read number(const char* key, const json::Value& v, N& out) const {
        constexpr int bits = std::numeric_limits<N>::digits;
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n <= std::numeric_limits<N>::max()) {
                out = static_cast<N>(n);
                return {};
            }
        }
        if (v.is_number_integer()) {
            return fmt::format("`{}{}`: {} is not an unsigned {}-bit number", prefix_, key, json::dump(v), bits);
        }
        return wrong(key, fmt::format("an unsigned {}-bit number", bits), v);
    }

    const json::Value& object_;
    std::string prefix_;
};

Read read_stream(const json::Value& value, StreamSettings& s) {
    // Its messages are prefixed "stream.", so a bad fps reads `stream.fps`.
    OMB_TRY(Members::require_object(value, "`stream`: "));
    const Members m(value, "stream.");
    OMB_TRY(m.read("optimizeAutomatically", s.optimize_automatically));
    OMB_TRY(m.read_word("favor", s.favor));
    OMB_TRY(m.read("resolution", s.resolution));
    OMB_TRY(m.read("fps", s.fps));
    OMB_TRY(m.read("bitrateKbps", s.bitrate_kbps));
    OMB_TRY(m.read_word("displayMode", s.display_mode));
    OMB_TRY(m.read_word("codec", s.codec));
    OMB_TRY(m.read("vsync", s.vsync));
    OMB_TRY(m.read("performanceOverlay", s.performance_overlay));
    OMB_TRY(m.read("unsharedControllers", s.unshared_controllers));
    OMB_TRY(m.read("cutBlackBars", s.cut_black_bars));
    return {};
}

Read read_settings(const json::Value& value, Settings& s) {
    // Keys are read in a fixed order and the first failure stops reading, so one problem is
    // reported at a time; keys not read here are ignored.
    OMB_TRY(Members::require_object(value, ""));
    const Members m(value, "");
    // A missing "stream" keeps the default StreamSettings.
    if (auto it = value.find("stream"); it != value.end()) OMB_TRY(read_stream(*it, s.stream));
    OMB_TRY(m.read_controllers("hostControllers", s.host_controllers));
    OMB_TRY(m.read("recentHosts", s.recent_hosts));
    OMB_TRY(m.read("pairedHosts", s.paired_hosts));
    OMB_TRY(m.read("displayName", s.display_name));
    OMB_TRY(m.read("hostMaxFps", s.host_max_fps));
    OMB_TRY(m.read("hostStayAwake", s.host_stay_awake));
    OMB_TRY(m.read("hostAutoAllow", s.host_auto_allow));
    OMB_TRY(m.read("noUpdateChecks", s.no_update_checks));
    return {};
}

// Drops the entries that `keep` refuses, keeping the others as they were written.
template <class Keep>
void keep_only(std::vector<std::string>& list, Keep&& keep) {
    // erase_if keeps the remaining entries in their order.
    std::erase_if(list, [&](const std::string& entry) { return !keep(entry); });
}

bool valid_host(const std::string& text) { return address::HostAddress::parse(text).ok(); }
bool valid_key(const std::string& text) { return controllers::parse_key(text).has_value(); }

// Invalid entries go before the limit applies, so up to five valid recent hosts remain; e.g. seven
// entries with two invalid leave five. Paired hosts have no limit.
void clean(Settings& s) {
    keep_only(s.recent_hosts, valid_host);
    if (s.recent_hosts.size() > recent_limit) s.recent_hosts.resize(recent_limit);
    keep_only(s.paired_hosts, valid_host);
    keep_only(s.stream.unshared_controllers, valid_key);
}

// Serialises the sequences that load, change and save the file within this process.
std::mutex update_mutex;

}  // namespace

Result<Settings> Settings::parse(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return CoreError::json(value.error());
    Settings settings;
    // On a failure the partly read settings are dropped; only a complete read is returned.
    auto read = read_settings(*value, settings);
    if (!read) return CoreError(error::Json{std::move(read).error()});
    return settings;
}

Settings Settings::load(const std::filesystem::path& folder) {
    const auto path = folder / file_name;
    auto text = ombrafell_stream::files::read_all(path);
    // A file that cannot be read, missing or not, gives defaults without a log entry; only content
    // that fails to parse is logged.
    if (!text) return {};
    auto parsed = parse(*text);
    if (!parsed) {
        logging::warn(target, "ignoring unreadable settings",
                      {logging::field("error", parsed.error().get<error::Json>()->detail),
                       logging::field("file", path.string())});
        return {};
    }
    Settings settings = std::move(parsed).take();
    // Cleaning happens only here: parse alone keeps invalid entries.
    clean(settings);
    return settings;
}

std::string Settings::to_text() const { return json::dump_indented(Json(*this), 2); }

Status Settings::save(const std::filesystem::path& folder) const {
    if (auto made = ombrafell_stream::files::create_folders(folder); !made) return CoreError::io(made.error());
    const std::string text = to_text();
    if (auto written = ombrafell_stream::files::write_atomic(folder / file_name, text); !written) {
        return CoreError::io(written.error());
    }
    return {};
}

Status Settings::update(const std::filesystem::path& folder, const std::function<void(Settings&)>& change) {
    // The lock covers only this process; `change` runs while it is held, so it must not call
    // update again, since std::mutex is not recursive.
    std::lock_guard lock(update_mutex);
    // An unreadable file becomes defaults plus the change once saved.
    Settings settings = load(folder);
    change(settings);
    return settings.save(folder);
}

std::vector<std::string> Settings::host_fps_args() const {
    if (!host_max_fps) return {};
    // Clamped rather than rejected: 0 becomes 1 and 500 becomes 240.
    const auto fps = std::clamp<std::uint16_t>(*host_max_fps, 1, 240);
    return {"--max-fps", std::to_string(fps)};
}

std::vector<std::string> Settings::host_awake_args() const {
    if (!host_stay_awake) return {};
    return {"--stay-awake"};
}

std::vector<std::string> Settings::name_args() const {
    if (!display_name) return {};
    auto name = clean_name(*display_name);
    // A name that cleans to nothing adds no argument.
    if (!name) return {};
    return {"--name", std::move(*name)};
}

void Settings::remember_host(const address::HostAddress& host) {
    // An existing entry moves to the front instead of appearing twice; e.g. [b, a, c] with a gives
    // [a, b, c].
    std::erase(recent_hosts, host.text());
    recent_hosts.insert(recent_hosts.begin(), host.text());
    if (recent_hosts.size() > recent_limit) recent_hosts.resize(recent_limit);
}

void Settings::mark_paired(const address::HostAddress& host) {
    // Each host is appended once, in the order of its first pairing.
    if (std::find(paired_hosts.begin(), paired_hosts.end(), host.text()) == paired_hosts.end()) {
        paired_hosts.push_back(host.text());
    }
}

void Settings::forget_paired(const address::HostAddress& host) { std::erase(paired_hosts, host.text()); }

// Returns the first problem, in this order; absent values are not checked. Bounds are inclusive:
// 320x240 to 7680x4320, 10 to 360 fps, 500 to 500000 kbps.
std::optional<std::string> StreamSettings::validate() const {
    if (resolution) {
        const auto [width, height] = *resolution;
        if (width < 320 || width > 7680 || height < 240 || height > 4320) {
            return fmt::format("resolution {}x{} is out of range", width, height);
        }
    }
    if (fps && (*fps < 10 || *fps > 360)) return fmt::format("frame rate {} is out of range", *fps);
    if (bitrate_kbps && (*bitrate_kbps < 500 || *bitrate_kbps > 500000)) {
        return fmt::format("bitrate {} kbps is out of range", *bitrate_kbps);
    }
    for (const auto& key : unshared_controllers) {
        if (!controllers::parse_key(key)) return fmt::format("{} is not a controller key", error::quoted(key));
    }
    return std::nullopt;
}

backend::StreamOptions StreamSettings::to_options() const {
    backend::StreamOptions o;
    // Automatic mode sets only the codec and, when favoring quality, 60 fps; resolution, fps and
    // bitrate from the file are left out.
    if (optimize_automatically) {
        if (favor == Favor::quality) o.fps = 60;
        o.codec = backend::VideoCodec::auto_;
    } else {
        o.resolution = resolution;
        o.fps = fps;
        o.bitrate_kbps = bitrate_kbps;
        // An AV1 choice is sent as auto in manual mode; other codecs pass through as they are.
        o.codec = codec == backend::VideoCodec::av1 ? backend::VideoCodec::auto_ : codec;
    }
    o.display_mode = display_mode;
    o.vsync = vsync;
    o.statistics = performance_overlay;
    o.keep_black_bars = !cut_black_bars;
    o.unshared_controllers = unshared_controllers;
    return o;
}

void to_json(Json& out, const StreamSettings& s) {
    out = Json::object();
    out["optimizeAutomatically"] = s.optimize_automatically;
    out["favor"] = words::word(s.favor);
    // The resolution is written as a two-number array or as null, the two forms its reader
    // accepts.
    out["resolution"] = s.resolution ? Json::array({s.resolution->first, s.resolution->second}) : Json(nullptr);
    out["fps"] = or_null(s.fps);
    out["bitrateKbps"] = or_null(s.bitrate_kbps);
    out["displayMode"] = words::word(s.display_mode);
    out["codec"] = words::word(s.codec);
    out["vsync"] = or_null(s.vsync);
    out["performanceOverlay"] = s.performance_overlay;
    out["unsharedControllers"] = s.unshared_controllers;
    out["cutBlackBars"] = s.cut_black_bars;
}

void to_json(Json& out, const Settings& s) {
    out = Json::object();
    // This goes through the StreamSettings to_json above, so the keys match those read_stream
    // reads.
    out["stream"] = s.stream;
    out["hostControllers"] = words::word(s.host_controllers);
    out["recentHosts"] = s.recent_hosts;
    out["pairedHosts"] = s.paired_hosts;
    out["displayName"] = or_null(s.display_name);
    out["hostMaxFps"] = or_null(s.host_max_fps);
    out["hostStayAwake"] = s.host_stay_awake;
    out["hostAutoAllow"] = s.host_auto_allow;
    out["noUpdateChecks"] = s.no_update_checks;
}

std::optional<std::string> clean_name(std::string_view input) {
    // Control characters go first, so white space they hid is trimmed with the rest.
    std::string kept;
    for (std::size_t i = 0; i < input.size();) {
        const auto s = text::scalar_at(input, i);
        // A U+FFFD reported for a single byte is written out as the full three-byte U+FFFD.
        if (s.code == 0xFFFD && s.length == 1) {
            kept += "\xEF\xBF\xBD";
        } else if (!(s.code < 0x20 || (s.code >= 0x7F && s.code <= 0x9F))) {
            kept.append(input.substr(i, s.length));
        }
        i += s.length;
    }
    std::string_view name = text::trim(kept);
    std::size_t end = 0;
    // Counts scalars, not bytes: at most 32 are kept, then white space left at the cut is trimmed;
    // e.g. 40 letters keep the first 32.
    for (int count = 0; end < name.size() && count < 32; ++count) end += text::scalar_at(name, end).length;
    name = text::trim_end(name.substr(0, end));
    // Input made only of controls and white space gives nothing.
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

}  // namespace ombrafell_core::settings
