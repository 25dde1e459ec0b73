// The app's log: one file per run in the data folder, with a fixed level filter, the lines
// the web front end forwards, and a last line for fatal internal errors.
#pragma once

#include <source_location>
#include <string_view>

namespace ombrafell_app::logging {

// The fixed filter: debug for everything, warn for the libraries' own targets (the HTTP
// client and its protocol layer, the two TLS layers, the window and web-view libraries).
inline constexpr std::string_view filter_directives =
    "debug,curl=warn,nghttp2=warn,gnutls=warn,openssl=warn,gtk=warn,webkit=warn";

// Opens this run's log file and installs the logger and the fatal-error hook. Without a
// usable data folder every log event is dropped for the run, and nothing is reported.
void init();

// A message forwarded by the front end: its first 4,000 characters, at error level when
// `level` is exactly "error", at warn level otherwise, target "ui".
void log_ui(std::string_view level, std::string_view message);

// A fatal internal error (a broken assertion): logged as "panic" and written to standard error
// as "fatal error: " with the text and where it happened, then the process aborts with the
// usual report.
[[noreturn]] void fatal(std::string_view what, std::source_location where = std::source_location::current());

}  // namespace ombrafell_app::logging

// Ends the process as a fatal internal error when `condition` does not hold.
#define OMB_APP_ASSERT(condition) \
    ((condition) ? void(0) : ::ombrafell_app::logging::fatal("assertion failed: " #condition))
