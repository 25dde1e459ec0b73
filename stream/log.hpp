// Structured logging: records with a level, a target (the module path), a message
// and named fields, written to standard error as one line each.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace ombrafell_stream::logging {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level);

struct Field {
    std::string key;
    std::string value;
};

template <class T>
Field field(std::string key, const T& value) {
    return Field{std::move(key), fmt::format("{}", value)};
}

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // The value of a named field, if present.
    std::optional<std::string> field(std::string_view key) const;
};

// A level filter: a default level plus levels for targets. Directives are separated by
// commas; each is either a level ("debug") or target=level ("ombrafell_stream::net=trace").
// A target directive applies to that module path and every path below it; the longest
// matching target wins.
class Filter {
public:
    static std::optional<Filter> parse(std::string_view directives);
    static Filter info() { return Filter(); }

    bool enabled(Level level, std::string_view target) const;
    Level max_level() const;

private:
    Level default_level_ = Level::info;
    std::vector<std::pair<std::string, Level>> targets_;
};

// The environment variable that holds the filter directives.
inline constexpr const char* filter_variable = "OMBRAFELL_LOG";

// Installs the process-wide logger on standard error with the filter from the
// environment; a filter that does not parse falls back to "info" as a whole.
void init_from_env();
void set_filter(Filter filter);
// Sends the lines to `sink` in place of standard error (a program's own log file).
void set_sink(std::shared_ptr<spdlog::sinks::sink> sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    write(Level::error, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    write(Level::warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    write(Level::info, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    if (enabled(Level::debug, target)) write(Level::debug, target, message, std::move(fields));
}
inline void trace(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    if (enabled(Level::trace, target)) write(Level::trace, target, message, std::move(fields));
}

// One log line as the engine writes it (without the time stamp).
std::string format_line(const Record& record);

// Collects every record written while it lives, whatever the filter says (for tests).
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Records whose message equals `message`.
    std::vector<Record> find(std::string_view message) const;
    bool contains(std::string_view message) const { return !find(message).empty(); }
    void clear();

    void add(const Record& record);

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace ombrafell_stream::logging
