/*
 * Keeps the process-wide log state in a State singleton that is never freed. That state holds the
 * active Filter, swapped whole through an atomic shared_ptr. It also holds a cached maximum level
 * for a cheap first check, the list of live Capture objects and the spdlog logger. write first
 * decides whether a record goes to the sink (cached level, then filter) and whether any Capture
 * lives. Only then does it build the Record, copy it into every Capture under capture_mutex and
 * pass format_line's escaped text to spdlog, which adds a UTC time stamp. The sink is created on
 * first use or by init_from_env, and set_sink may replace it.
 */
#include "stream/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace ombrafell_stream::logging {
namespace {

// captures mirrors the size of capture_list, so write and enabled can test for live Captures
// without taking capture_mutex; max_level caches the highest level the filter allows.
struct State {
    std::atomic<std::shared_ptr<const Filter>> filter{std::make_shared<const Filter>(Filter::info())};
    std::atomic<int> max_level{static_cast<int>(Level::info)};
    std::atomic<int> captures{0};
    std::mutex capture_mutex;
    std::vector<Capture*> capture_list;
    std::mutex sink_mutex;
    std::shared_ptr<spdlog::logger> sink;
};

State& state() {
    static State* s = new State();  // never destroyed: threads may log during exit
    return *s;
}

// Matches the six names regardless of capitals: OR-ing 0x20 lowers an ASCII capital, so "DEBUG"
// and "Debug" both give Level::debug; anything else, the empty string included, gives nullopt.
std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"off", Level::off},     {"error", Level::error}, {"warn", Level::warn},
        {"info", Level::info},   {"debug", Level::debug}, {"trace", Level::trace},
    };
    for (const auto& [name, level] : names) {
        if (text.size() == name.size() &&
            std::equal(text.begin(), text.end(), name.begin(),
                       [](char a, char b) { return (a | 0x20) == b; })) {
            return level;
        }
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An empty target, or one holding a space or '=', makes Filter::parse reject the whole string.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.';
    });
}

// True when `target` is `prefix` or a module path below it.
bool under(std::string_view target, std::string_view prefix) {
    // Example: prefix "net" matches "net" and "net::tcp" but not "network", whose next two
    // characters are "wo" rather than "::".
    if (target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// A control character as the log writes it: "\n", "\r", "\t" or "\u00XX", so that every
// record stays on one line.
void append_control(std::string& out, char c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    }
}

// The unsigned cast keeps bytes from 0x80 up, such as parts of UTF-8 sequences, out of the control
// range.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20; }

void append_value(std::string& out, std::string_view value) {
    // Written bare only when nonempty and free of space, quote, '=', backslash and control bytes,
    // so key=value pairs stay separable: 47910 stays bare, an empty value becomes "" and a b is
    // quoted.
    bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
        return c == ' ' || c == '"' || c == '=' || c == '\\' || is_control(c);
    });
    if (plain) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (is_control(c)) {
            append_control(out, c);
        } else {
            out += c;
        }
    }
    out += '"';
}

// The message as it is, but for its control characters and its backslashes, written as in
// quoted fields: a backslash in the message never reads as the start of an escape.
void append_message(std::string& out, std::string_view message) {
    for (char c : message) {
        if (c == '\\') {
            out += "\\\\";
        } else if (is_control(c)) {
            append_control(out, c);
        } else {
            out += c;
        }
    }
}

// Filtering happens in write, so the logger passes every level and flushes after each line; %f
// adds microseconds to the UTC time stamp.
std::shared_ptr<spdlog::logger> make_logger(std::shared_ptr<spdlog::sinks::sink> sink) {
    auto logger = std::make_shared<spdlog::logger>("ombrafell", std::move(sink));
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

// Creates the standard error logger only if no logger exists yet, so it never overrides set_sink;
// the returned copy keeps the logger alive if it is replaced meanwhile.
std::shared_ptr<spdlog::logger> stderr_logger() {
    auto& s = state();
    std::lock_guard lock(s.sink_mutex);
    if (!s.sink) s.sink = make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return s.sink;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
        case Level::off: break;
    }
    return "OFF";
}

std::optional<std::string> Record::field(std::string_view key) const {
    for (const auto& f : fields) {
        // With duplicate keys the first field wins.
        if (f.key == key) return f.value;
    }
    return std::nullopt;
}

// Any bad level or target rejects the whole string; empty directives, as in "info,,net=debug", are
// skipped, and an empty string keeps the info default. Example: "warn, net=trace" gives default
// warn and one target at trace.
std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    bool saw_default = false;
    while (true) {
        auto comma = directives.find(',');
        auto directive = trim(directives.substr(0, comma));
        if (!directive.empty()) {
            auto eq = directive.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(directive);
                if (!level) return std::nullopt;
                filter.default_level_ = *level;
                saw_default = true;
            } else {
                auto target = trim(directive.substr(0, eq));
                auto level = parse_level(trim(directive.substr(eq + 1)));
                if (!level || !valid_target(target)) return std::nullopt;
                filter.targets_.emplace_back(std::string(target), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    // Target directives alone leave every other target at error, the usual meaning of a
    // filter that names only some modules.
    if (!saw_default && !filter.targets_.empty()) filter.default_level_ = Level::error;
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
    Level limit = default_level_;
    std::size_t best = 0;
    for (const auto& [prefix, prefix_level] : targets_) {
        // The >= lets a later directive for the same target win. Example: default info plus
        // net=trace lets debug through for net::udp but not for other targets.
        if (prefix.size() >= best && under(target, prefix)) {
            best = prefix.size();
            limit = prefix_level;
        }
    }
    // Numeric order runs from off=0 to trace=5: a record passes when its level is at most the
    // limit and is not off.
    return level != Level::off && static_cast<int>(level) <= static_cast<int>(limit);
}

Level Filter::max_level() const {
    Level max = default_level_;
    for (const auto& entry : targets_) max = std::max(max, entry.second);
    return max;
}

void set_filter(Filter filter) {
    auto& s = state();
    s.max_level.store(static_cast<int>(filter.max_level()));
    s.filter.store(std::make_shared<const Filter>(std::move(filter)));
}

void set_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    auto logger = make_logger(std::move(sink));
    auto& s = state();
    std::lock_guard lock(s.sink_mutex);
    s.sink = std::move(logger);
}

// An unset variable and an unparsable value both give Filter::info(); the final call creates the
// standard error sink now unless a logger already exists.
void init_from_env() {
    const char* value = std::getenv(filter_variable);
    std::optional<Filter> filter;
    if (value != nullptr) filter = Filter::parse(value);
    set_filter(filter ? *filter : Filter::info());
    stderr_logger();
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    // A live Capture enables every level, so debug and trace calls reach write and the Capture
    // records them whatever the filter says.
    if (s.captures.load(std::memory_order_relaxed) > 0) return true;
    if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
    return s.filter.load()->enabled(level, target);
}

std::string format_line(const Record& record) {
    std::string line;
    line.reserve(64 + record.message.size());
    auto name = level_name(record.level);
    // Right-aligns the name in five columns, so " INFO net: started port=47910" lines up with
    // lines starting "ERROR".
    line.append(5 - std::min<std::size_t>(5, name.size()), ' ');
    line += name;
    line += ' ';
    line += record.target;
    line += ": ";
    append_message(line, record.message);
    for (const auto& f : record.fields) {
        line += ' ';
        line += f.key;
        line += '=';
        append_value(line, f.value);
    }
    return line;
}

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    auto& s = state();
    bool to_stderr = static_cast<int>(level) <= s.max_level.load(std::memory_order_relaxed) &&
                     s.filter.load()->enabled(level, target);
    bool to_captures = s.captures.load(std::memory_order_relaxed) > 0;
    if (!to_stderr && !to_captures) return;
    // Built only once some destination wants it, so filtered calls copy no strings.
    Record record{level, std::string(target), std::string(message), std::move(fields)};
    if (to_captures) {
        // Held across every add so no Capture can unregister and be destroyed while it receives
        // the record.
        std::lock_guard lock(s.capture_mutex);
        for (auto* capture : s.capture_list) capture->add(record);
    }
    if (to_stderr) {
        try {
            // Always info to spdlog: the real level is already inside the line.
            stderr_logger()->log(spdlog::level::info, "{}", format_line(record));
        } catch (...) {
            // A log line that cannot be written is dropped.
        }
    }
}

Capture::Capture() {
    auto& s = state();
    std::lock_guard lock(s.capture_mutex);
    s.capture_list.push_back(this);
    s.captures.fetch_add(1);
}

// Removal happens under the mutex that write holds while delivering, so no record arrives after
// the destructor returns.
Capture::~Capture() {
    auto& s = state();
    std::lock_guard lock(s.capture_mutex);
    s.capture_list.erase(std::remove(s.capture_list.begin(), s.capture_list.end(), this), s.capture_list.end());
    s.captures.fetch_sub(1);
}

void Capture::add(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> Capture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<Record> Capture::find(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (const auto& r : records_) {
        if (r.message == message) out.push_back(r);
    }
    return out;
}

void Capture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace ombrafell_stream::logging
