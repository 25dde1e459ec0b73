#include "stream/tuning.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "stream/files.hpp"
#include "stream/log.hpp"
#include "stream/toml_guard.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_stream::tuning {
namespace {

constexpr std::string_view log_target = "ombrafell_stream::tuning";

// The default text of stream-control.toml. Plain ASCII, a line feed after every line.
constexpr std::string_view shipped = R"toml(
# Ombrafell: how the host adapts the stream to each guest's connection.
#
# The host reads this file at the start of every stream, so edits apply from the next stream on.
# Every value below is the default, commented out: remove the "# " in front of a setting to
# change it. Settings left commented out follow the defaults, also when a newer Ombrafell
# improves them. Delete the file to get it back fresh (it is written again on the next stream).

# How often each guest reports how the connection is doing, in milliseconds.
report_ms = 100

[bitrate]
# Used when the guest chose "Optimize automatically"; a fixed bitrate chosen by the guest is
# never changed.

# Starting bitrate in kbit/s, on a home network and over the internet (VPN or direct).
start_lan_kbps = 20000
start_internet_kbps = 20000
# The bitrate never goes below this, in kbit/s: 5 Mbit/s still looks acceptable at 1080p, and
# below it a connection that slow freezes instead of blurring.
min_kbps = 5000
# The highest bitrate, in bits per pixel of every frame: 1920x1080 at 60 fps is 124 million
# pixels per second, so 0.30 is about 37 Mbit/s. H.264 needs the most for the same quality.
max_bits_per_pixel_h264 = 0.30
max_bits_per_pixel_hevc = 0.20
max_bits_per_pixel_av1 = 0.16
# PyroWave needs far more because each frame stands alone: 2.0 is about 250 Mbit/s at 1080p60,
# the rate at which the codec's author streams it (an example aimed at about 200 Mbit/s and more).
max_bits_per_pixel_pyrowave = 2.0
# PyroWave's range in kbit/s, whatever the picture: below about 100 Mbit/s it smears; 300 Mbit/s
# is about its author's recommendation scaled to a 1200p120 handheld without filling home Wi-Fi
# (500 Mbit/s, a figure given for wired gigabit, was more than the stream gained from).
min_pyrowave_kbps = 100000
max_pyrowave_kbps = 300000
# PyroWave's starting bitrate in kbit/s (it runs only on home networks).
start_pyrowave_kbps = 150000

# Queueing is delay above the connection's normal delay, in milliseconds; the normal delay is
# the lowest seen in the last `baseline_window_ms`.
baseline_window_ms = 10000
# Above this much queueing, in milliseconds, the connection is taking too much data, so the
# bitrate is lowered. Wi-Fi jitters by a few milliseconds on its own, so this sits well above that.
overuse_ms = 15
# After the bitrate changes or the stream starts, the bitrate is not lowered again for this many
# milliseconds: the encoder's restart sends one large full picture, which briefly delays the
# frames behind it without the connection being too slow. Frame skipping still reacts.
settle_ms = 750
# Above this much queueing, in milliseconds, the host also skips every other frame until the
# queue is under `overuse_ms` again: instant relief while the lower bitrate takes over.
relief_ms = 40
# Once on, frame skipping stays on at least this many milliseconds (no flickering).
relief_min_ms = 1000
# Lost frames (that error correction failed to repair), in percent of the frames of the last
# second, that also count as too much data. Single losses are normal on wireless links.
loss_percent = 3.0

# Lowering: the new bitrate is what arrived in the last second times this, or the current
# bitrate times this when the picture needed far less than the bitrate...
decrease_factor = 0.9
# ...but one step keeps at least this share of the current bitrate: a brief Wi-Fi stall costs one
# gentle step (frame skipping covers the stall itself), and a connection that really got slower
# gets the next step a moment later.
max_step_down = 0.75
# Raising, while the connection keeps up: this much per second (0.08 = +8 % per second).
increase_per_second = 0.08
# No raising for this many milliseconds after lowering.
hold_after_decrease_ms = 3000
# Raise only while the stream really uses at least this share of its bitrate (a still screen
# needs little and proves nothing about the connection). Low-latency encoders send well under
# the cap even in motion, since each frame gets at most its share, hence a low share.
increase_min_usage = 0.3

# Changing the bitrate restarts the encoder, which sends one full picture (a keyframe), so the
# bitrate only changes by at least this share (0.15 = 15 %)...
min_change = 0.15
# ...and no more often than this, in milliseconds, for raising and for lowering.
min_increase_interval_ms = 5000
min_decrease_interval_ms = 1000
# Where frames started to pile up is the connection's limit for now: after lowering, the bitrate
# climbs back to at most this share of it, and the limit loosens by 10 % per `ceiling_hold_ms`
# milliseconds without frames piling up (doubling, up to 60 s, each time frames pile up again
# soon after) instead of the bitrate running into it again. A limit remembered too low is gone
# within a few minutes; one backlog marks one limit, and the minimum is never one.
ceiling_share = 0.9
ceiling_hold_ms = 20000

[codec]
# Used when the guest leaves the codec on automatic: the first codec in this list that both
# sides handle in hardware wins (H.264 is the one every device has).
priority = ["hevc", "h264"]
# AV1 decoded on the guest's processor (dav1d) when its graphics card can't, for automatic
# picks: "never", "internet" (only for guests outside the home network, where bits are scarce
# and AV1's better picture per bit matters), or "always". A guest that picks AV1 by hand gets it
# whenever its processor can; encoding stays on the host's graphics card.
software_av1 = "internet"
# Only guests with at least this many processor threads decode AV1 in software.
software_av1_min_threads = 4
# PyroWave needs 200 Mbit/s and more and is best on wired networks: "manual" (only when the
# guest picks it) or "home-network" (also chosen automatically, by `priority`, for guests on the
# home network; then put "pyrowave" first in `priority`).
pyrowave = "manual"

[resolution]
# When the bitrate stays too low for the picture's size the host lowers the resolution (Windows
# hosts; handhelds always stream their screen's own size) and raises it again once the bitrate
# has room; only for guests with "Optimize automatically". The stream starts at the guest's
# screen height (at most the host's), and these are the sizes it can step through, as shares of
# that starting height, largest first.
scales = [1.0, 0.85, 0.7, 0.55]
# Never below this height, in lines.
min_height = 360
# Lower when the bitrate gives fewer bits than this per pixel of every frame...
lower_below_bits_per_pixel = 0.03
# ...for this many milliseconds.
lower_after_ms = 8000
# Raise when the next larger size would still get at least this many bits per pixel...
raise_above_bits_per_pixel = 0.08
# ...for this many milliseconds.
raise_after_ms = 20000

[frame_rate]
# A guest that leaves the frame rate on automatic asks for its screen's refresh rate; the host
# never sends more than this many frames per second.
max_fps = 120

[parity]
# Error correction: extra packets per 100 video packets, so lost packets can be rebuilt without
# waiting. It rises fast after losses and falls slowly on a clean connection, in every mode.
start_percent = 10
min_percent = 5
max_percent = 50
# Added after a report with lost frames.
step_up = 10
# Removed after `clean_ms` milliseconds without losses or repairs.
step_down = 5
clean_ms = 5000
)toml";

}  // namespace

std::string_view shipped_text() {
    // The raw literal starts with the line feed after its opening delimiter.
    return shipped.substr(1);
}
std::string fresh_text() {
    std::string out;
    out.reserve(shipped_text().size() + 64 * 48);
    out.append(format_marker);
    out.push_back('\n');
    std::string_view rest = shipped_text();
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const auto first = line.find_first_not_of(" \t");
        const bool setting =
            line.find(" = ") != std::string_view::npos && (first == std::string_view::npos || line[first] != '#');
        if (setting) out.append("# ");
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

std::string_view name(SoftwareAv1 value) {
    switch (value) {
        case SoftwareAv1::never: return "never";
        case SoftwareAv1::internet: return "internet";
        case SoftwareAv1::always: return "always";
    }
    return "never";
}

std::string_view name(PyroWavePolicy value) {
    switch (value) {
        case PyroWavePolicy::manual: return "manual";
        case PyroWavePolicy::home_network: return "home-network";
    }
    return "manual";
}

// ---- Merging and comparing TOML trees ----

void merge(toml::table& base, toml::table&& over) {
    for (auto&& [key, value] : over) {
        toml::node* existing = base.get(key.str());
        if (existing != nullptr && existing->is_table() && value.is_table()) {
            merge(*existing->as_table(), std::move(*value.as_table()));
            continue;
        }
        value.visit([&, k = std::string(key.str())](auto&& node) { base.insert_or_assign(k, std::move(node)); });
    }
}

namespace {

bool equal_values(const toml::node& a, const toml::node& b);

bool equal_tables(const toml::table& a, const toml::table& b) {
    if (a.size() != b.size()) return false;
    for (auto&& [key, value] : a) {
        const toml::node* other = b.get(key.str());
        if (other == nullptr || !equal_values(value, *other)) return false;
    }
    return true;
}

bool equal_values(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;  // an integer never equals a float
    switch (a.type()) {
        case toml::node_type::table: return equal_tables(*a.as_table(), *b.as_table());
        case toml::node_type::array: {
            const toml::array& x = *a.as_array();
            const toml::array& y = *b.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!equal_values(x[i], y[i])) return false;
            }
            return true;
        }
        case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
        case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
        case toml::node_type::floating_point: return a.as_floating_point()->get() == b.as_floating_point()->get();
        case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
        case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
        case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
        case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
        case toml::node_type::none: return true;
    }
    return false;
}

std::string location(const toml::node& node) {
    const auto& begin = node.source().begin;
    if (begin.line == 0) return {};
    return fmt::format(" at line {}, column {}", begin.line, begin.column);
}

Result<toml::table> parse_toml(std::string_view text) {
    const std::string guarded = OMB_TRY(toml_guard::prepare(text));
    try {
        return toml::parse(std::string_view(guarded));
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        return Error(fmt::format("{} at line {}, column {}", e.description(), begin.line, begin.column));
    }
}

}  // namespace

bool matches_defaults(std::string_view text, std::string_view defaults) {
    auto mine = parse_toml(text);
    auto theirs = parse_toml(defaults);
    if (!mine || !theirs) return false;
    for (auto&& [key, value] : *mine) {
        const toml::node* other = theirs->get(key.str());
        if (other == nullptr) return false;
        if (value.is_table() && other->is_table()) {
            const toml::table& inner = *other->as_table();
            for (auto&& [k, v] : *value.as_table()) {
                const toml::node* o = inner.get(k.str());
                if (o == nullptr || !equal_values(v, *o)) return false;
            }
        } else if (!equal_values(value, *other)) {
            return false;
        }
    }
    return true;
}

// ---- Reading records ----

namespace {

// What a value is, in the words of the reader's messages.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", node.as_floating_point()->get());
        case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::string: return fmt::format("string \"{}\"", utf8::excerpt(node.as_string()->get()));
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        case toml::node_type::none: return "nothing";
    }
    return "value";
}

Error invalid_type(const toml::node& node, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}{}", describe(node), expected, location(node)));
}

Error invalid_value(const toml::node& node, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}{}", describe(node), expected, location(node)));
}

std::string one_of(std::initializer_list<std::string_view> names) {
    std::string out;
    for (auto n : names) {
        if (!out.empty()) out += ", ";
        out += fmt::format("`{}`", n);
    }
    return out;
}

// A table being read as a record: every declared key once, nothing else.
class Record {
public:
    // `path` is the dotted key of the table ("" for the top level).
    static Result<Record> open(const toml::node& node, std::string path, std::string_view struct_name,
                               std::initializer_list<std::string_view> keys) {
        const toml::table* table = node.as_table();
        if (table == nullptr) {
            return invalid_type(node, fmt::format("struct {}", struct_name)).context(key_phrase(path));
        }
        for (auto&& [key, value] : *table) {
            if (std::find(keys.begin(), keys.end(), key.str()) == keys.end()) {
                Error e(
                    fmt::format("unknown field `{}`, expected one of {}{}", key.str(), one_of(keys), location(value)));
                return path.empty() ? std::move(e) : std::move(e).context(table_phrase(path));
            }
        }
        return Record(*table, std::move(path));
    }

    Result<const toml::node*> field(std::string_view key) const {
        const toml::node* node = table_->get(key);
        if (node == nullptr) {
            Error e(fmt::format("missing field `{}`", key));
            return path_.empty() ? std::move(e) : std::move(e).context(table_phrase(path_));
        }
        return node;
    }

    std::string key_path(std::string_view key) const {
        return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
    }

    template <class T>
    Status unsigned_int(std::string_view key, T& out) const {
        const toml::node* node = OMB_TRY(field(key));
        auto value = read_unsigned<T>(*node);
        if (!value) return std::move(value).error().context(key_phrase(key_path(key)));
        out = *value;
        return {};
    }

    Status real(std::string_view key, double& out) const {
        const toml::node* node = OMB_TRY(field(key));
        auto value = read_real(*node);
        if (!value) return std::move(value).error().context(key_phrase(key_path(key)));
        out = *value;
        return {};
    }

    template <class T>
    static Result<T> read_unsigned(const toml::node& node) {
        constexpr std::string_view expected = sizeof(T) == 2 ? "u16" : "u32";
        const auto* integer = node.as_integer();
        if (integer == nullptr) return invalid_type(node, expected);
        const std::int64_t v = integer->get();
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
            return invalid_value(node, expected);
        }
        return static_cast<T>(v);
    }

    static Result<double> read_real(const toml::node& node) {
        if (const auto* f = node.as_floating_point()) return f->get();
        if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
        return invalid_type(node, "f64");
    }

    static std::string key_phrase(std::string_view path) { return fmt::format("key `{}`", path); }
    static std::string table_phrase(std::string_view path) { return fmt::format("table `{}`", path); }

private:
    Record(const toml::table& table, std::string path) : table_(&table), path_(std::move(path)) {}

    const toml::table* table_;
    std::string path_;
};

template <class E, std::size_t N>
Result<E> read_enum(const toml::node& node, std::string_view enum_name,
                    const std::array<std::pair<std::string_view, E>, N>& words) {
    const auto* text = node.as_string();
    if (text == nullptr) return invalid_type(node, fmt::format("enum {}", enum_name));
    for (const auto& [word, value] : words) {
        if (text->get() == word) return value;
    }
    std::string list;
    for (const auto& [word, value] : words) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", word);
    }
    return Error(
        fmt::format("unknown variant `{}`, expected one of {}{}", utf8::excerpt(text->get()), list, location(node)));
}

Result<BitrateTuning> read_bitrate(const toml::node& node) {
    const Record r = OMB_TRY(Record::open(node, "bitrate", "BitrateTuning",
                                          {"start_lan_kbps",
                                           "start_internet_kbps",
                                           "min_kbps",
                                           "max_bits_per_pixel_h264",
                                           "max_bits_per_pixel_hevc",
                                           "max_bits_per_pixel_av1",
                                           "max_bits_per_pixel_pyrowave",
                                           "min_pyrowave_kbps",
                                           "max_pyrowave_kbps",
                                           "start_pyrowave_kbps",
                                           "baseline_window_ms",
                                           "overuse_ms",
                                           "settle_ms",
                                           "relief_ms",
                                           "relief_min_ms",
                                           "loss_percent",
                                           "decrease_factor",
                                           "max_step_down",
                                           "increase_per_second",
                                           "hold_after_decrease_ms",
                                           "increase_min_usage",
                                           "min_change",
                                           "min_increase_interval_ms",
                                           "min_decrease_interval_ms",
                                           "ceiling_share",
                                           "ceiling_hold_ms"}));
    BitrateTuning t;
    OMB_TRY(r.unsigned_int("start_lan_kbps", t.start_lan_kbps));
    OMB_TRY(r.unsigned_int("start_internet_kbps", t.start_internet_kbps));
    OMB_TRY(r.unsigned_int("min_kbps", t.min_kbps));
    OMB_TRY(r.real("max_bits_per_pixel_h264", t.max_bits_per_pixel_h264));
    OMB_TRY(r.real("max_bits_per_pixel_hevc", t.max_bits_per_pixel_hevc));
    OMB_TRY(r.real("max_bits_per_pixel_av1", t.max_bits_per_pixel_av1));
    OMB_TRY(r.real("max_bits_per_pixel_pyrowave", t.max_bits_per_pixel_pyrowave));
    OMB_TRY(r.unsigned_int("min_pyrowave_kbps", t.min_pyrowave_kbps));
    OMB_TRY(r.unsigned_int("max_pyrowave_kbps", t.max_pyrowave_kbps));
    OMB_TRY(r.unsigned_int("start_pyrowave_kbps", t.start_pyrowave_kbps));
    OMB_TRY(r.unsigned_int("baseline_window_ms", t.baseline_window_ms));
    OMB_TRY(r.real("overuse_ms", t.overuse_ms));
    OMB_TRY(r.unsigned_int("settle_ms", t.settle_ms));
    OMB_TRY(r.real("relief_ms", t.relief_ms));
    OMB_TRY(r.unsigned_int("relief_min_ms", t.relief_min_ms));
    OMB_TRY(r.real("loss_percent", t.loss_percent));
    OMB_TRY(r.real("decrease_factor", t.decrease_factor));
    OMB_TRY(r.real("max_step_down", t.max_step_down));
    OMB_TRY(r.real("increase_per_second", t.increase_per_second));
    OMB_TRY(r.unsigned_int("hold_after_decrease_ms", t.hold_after_decrease_ms));
    OMB_TRY(r.real("increase_min_usage", t.increase_min_usage));
    OMB_TRY(r.real("min_change", t.min_change));
    OMB_TRY(r.unsigned_int("min_increase_interval_ms", t.min_increase_interval_ms));
    OMB_TRY(r.unsigned_int("min_decrease_interval_ms", t.min_decrease_interval_ms));
    OMB_TRY(r.real("ceiling_share", t.ceiling_share));
    OMB_TRY(r.unsigned_int("ceiling_hold_ms", t.ceiling_hold_ms));
    return t;
}

constexpr std::array<std::pair<std::string_view, SoftwareAv1>, 3> software_av1_words{{
    {"never", SoftwareAv1::never},
    {"internet", SoftwareAv1::internet},
    {"always", SoftwareAv1::always},
}};
constexpr std::array<std::pair<std::string_view, PyroWavePolicy>, 2> pyrowave_words{{
    {"manual", PyroWavePolicy::manual},
    {"home-network", PyroWavePolicy::home_network},
}};

Result<CodecTuning> read_codec(const toml::node& node) {
    const Record r = OMB_TRY(Record::open(node, "codec", "CodecTuning",
                                          {"priority", "software_av1", "software_av1_min_threads", "pyrowave"}));
    CodecTuning t;
    {
        const toml::node* list = OMB_TRY(r.field("priority"));
        const toml::array* array = list->as_array();
        if (array == nullptr) return invalid_type(*list, "a sequence").context(Record::key_phrase("codec.priority"));
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::node& element = (*array)[i];
            const auto phrase = Record::key_phrase(fmt::format("codec.priority[{}]", i));
            const auto* word = element.as_string();
            if (word == nullptr) return invalid_type(element, "enum Codec").context(phrase);
            const auto c = codec::from_name(word->get());
            if (!c) {
                return Error(codec::unknown_variant_message(word->get()) + location(element)).context(phrase);
            }
            t.priority.push_back(*c);
        }
    }
    {
        const toml::node* value = OMB_TRY(r.field("software_av1"));
        auto v = read_enum(*value, "SoftwareAv1", software_av1_words);
        if (!v) return std::move(v).error().context(Record::key_phrase("codec.software_av1"));
        t.software_av1 = *v;
    }
    OMB_TRY(r.unsigned_int("software_av1_min_threads", t.software_av1_min_threads));
    {
        const toml::node* value = OMB_TRY(r.field("pyrowave"));
        auto v = read_enum(*value, "PyroWavePolicy", pyrowave_words);
        if (!v) return std::move(v).error().context(Record::key_phrase("codec.pyrowave"));
        t.pyrowave = *v;
    }
    return t;
}

Result<ResolutionTuning> read_resolution(const toml::node& node) {
    const Record r = OMB_TRY(Record::open(node, "resolution", "ResolutionTuning",
                                          {"scales", "min_height", "lower_below_bits_per_pixel", "lower_after_ms",
                                           "raise_above_bits_per_pixel", "raise_after_ms"}));
    ResolutionTuning t;
    {
        const toml::node* list = OMB_TRY(r.field("scales"));
        const toml::array* array = list->as_array();
        if (array == nullptr) return invalid_type(*list, "a sequence").context(Record::key_phrase("resolution.scales"));
        for (std::size_t i = 0; i < array->size(); ++i) {
            auto v = Record::read_real((*array)[i]);
            if (!v) {
                return std::move(v).error().context(Record::key_phrase(fmt::format("resolution.scales[{}]", i)));
            }
            t.scales.push_back(*v);
        }
    }
    OMB_TRY(r.unsigned_int("min_height", t.min_height));
    OMB_TRY(r.real("lower_below_bits_per_pixel", t.lower_below_bits_per_pixel));
    OMB_TRY(r.unsigned_int("lower_after_ms", t.lower_after_ms));
    OMB_TRY(r.real("raise_above_bits_per_pixel", t.raise_above_bits_per_pixel));
    OMB_TRY(r.unsigned_int("raise_after_ms", t.raise_after_ms));
    return t;
}

Result<FrameRateTuning> read_frame_rate(const toml::node& node) {
    const Record r = OMB_TRY(Record::open(node, "frame_rate", "FrameRateTuning", {"max_fps"}));
    FrameRateTuning t;
    OMB_TRY(r.unsigned_int("max_fps", t.max_fps));
    return t;
}

Result<ParityTuning> read_parity(const toml::node& node) {
    const Record r =
        OMB_TRY(Record::open(node, "parity", "ParityTuning",
                             {"start_percent", "min_percent", "max_percent", "step_up", "step_down", "clean_ms"}));
    ParityTuning t;
    OMB_TRY(r.unsigned_int("start_percent", t.start_percent));
    OMB_TRY(r.unsigned_int("min_percent", t.min_percent));
    OMB_TRY(r.unsigned_int("max_percent", t.max_percent));
    OMB_TRY(r.unsigned_int("step_up", t.step_up));
    OMB_TRY(r.unsigned_int("step_down", t.step_down));
    OMB_TRY(r.unsigned_int("clean_ms", t.clean_ms));
    return t;
}

// The parity control keeps its percentage between the two bounds, which needs them in order.
// `table` is the one the record was read from, for the position.
Status check_parity_order(const ParityTuning& t, const toml::table& table) {
    if (t.min_percent <= t.max_percent) return {};
    const toml::node* min = table.at_path("parity.min_percent").node();
    return Error(fmt::format("`min_percent` {} is above `max_percent` {}{}", t.min_percent, t.max_percent,
                             min != nullptr ? location(*min) : std::string()))
        .context(Record::table_phrase("parity"));
}

Result<Tuning> read_tuning(const toml::node& node) {
    const Record r = OMB_TRY(
        Record::open(node, "", "Tuning", {"report_ms", "bitrate", "codec", "resolution", "frame_rate", "parity"}));
    Tuning t;
    OMB_TRY(r.unsigned_int("report_ms", t.report_ms));
    t.bitrate = OMB_TRY(read_bitrate(*OMB_TRY(r.field("bitrate"))));
    t.codec = OMB_TRY(read_codec(*OMB_TRY(r.field("codec"))));
    t.resolution = OMB_TRY(read_resolution(*OMB_TRY(r.field("resolution"))));
    t.frame_rate = OMB_TRY(read_frame_rate(*OMB_TRY(r.field("frame_rate"))));
    t.parity = OMB_TRY(read_parity(*OMB_TRY(r.field("parity"))));
    return t;
}

// ---- Files ----

void write_fresh(const std::filesystem::path& path) {
    if (auto s = files::write_atomic(path, fresh_text()); !s) {
        logging::debug(log_target, "could not write the tuning file",
                       {logging::field("error", s.error().to_string()), logging::field("path", path.string())});
        return;
    }
    logging::info(log_target, "tuning file written; the defaults apply", {logging::field("path", path.string())});
}

Result<Tuning> read_in_order(const toml::table& table) {
    Tuning t = OMB_TRY(read_tuning(table));
    OMB_TRY(check_parity_order(t.parity, table));
    return t;
}

// Reads the file over the defaults, putting settings outside their ranges back to their
// defaults (listed in `out_of_range`); an error says why the file cannot be used at all.
Result<Tuning> read_over_defaults(std::string_view text, std::vector<OutOfRange>& out_of_range) {
    toml::table merged = OMB_TRY(parse_toml(shipped_text()).context("the shipped stream-control.toml"));
    toml::table file = OMB_TRY_CTX("not valid TOML", parse_toml(text));
    merge(merged, std::move(file));
    Tuning t = OMB_TRY_CTX("unknown or wrong setting", read_tuning(merged));
    out_of_range = keep_in_range(t, Tuning::defaults());
    OMB_TRY_CTX("unknown or wrong setting", check_parity_order(t.parity, merged));
    return t;
}

}  // namespace

Result<Tuning> from_table(const toml::table& table) { return read_in_order(table); }

Tuning Tuning::defaults() {
    static const Tuning shipped_tuning = [] {
        auto table = parse_toml(shipped_text());
        Result<Tuning> tuning = table ? read_in_order(*table) : Result<Tuning>(table.error());
        if (!tuning) {
            logging::error(log_target, "the shipped stream-control.toml is valid",
                           {logging::field("error", tuning.error().to_string())});
            std::abort();
        }
        return tuning.take();
    }();
    return shipped_tuning;
}

Tuning Tuning::load(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / file_name;
    auto unusable = [&](const Error& error) {
        logging::warn(log_target, "using the default tuning",
                      {logging::field("error", error.to_string()), logging::field("path", path.string())});
        return defaults();
    };
    auto text = files::read_all(path);
    if (!text) {
        if (text.error().is(std::errc::no_such_file_or_directory)) {
            write_fresh(path);
            return defaults();
        }
        return unusable(std::move(text).error().context("reading"));
    }
    if (!utf8::valid(*text)) return unusable(Error("the file is not valid UTF-8").context("reading"));
    // A file without the marker that only repeats defaults is an old or hand-made copy of them:
    // replacing it lets later defaults apply.
    if (!text->starts_with(format_marker) && matches_defaults(*text, shipped_text())) {
        write_fresh(path);
        return defaults();
    }
    std::vector<OutOfRange> out_of_range;
    auto loaded = read_over_defaults(*text, out_of_range);
    if (!loaded) return unusable(loaded.error());
    // The rest of the file applies; the file itself stays as the user wrote it.
    for (const auto& setting : out_of_range) {
        logging::warn(log_target, "setting out of range; its default applies",
                      {logging::field("key", setting.key), logging::field("value", setting.value),
                       logging::field("expected", setting.expected), logging::field("path", path.string())});
    }
    return loaded.take();
}

}  // namespace ombrafell_stream::tuning
