// The app core's errors: a closed set of fourteen kinds, each with a fixed message that
// users read as it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "stream/error.hpp"

namespace ombrafell_core::error {

// The kinds in their fixed order; the order number is what the shell maps to UI codes.
enum class Kind : std::uint8_t {
    invalid_address = 0,
    invalid_pin = 1,
    unsupported = 2,
    consent_denied = 3,
    unreachable = 4,
    cancelled = 5,
    timeout = 6,
    failed = 7,
    controllers = 8,
    not_paired = 9,
    pairing = 10,
    no_data_dir = 11,
    json = 12,
    io = 13,
};

// The payload of each kind.
struct InvalidAddress {
    std::string input;   // exactly as the caller passed it, before trimming
    std::string reason;  // one of the address parser's fixed reasons
};
struct InvalidPin {};
struct Unsupported {
    std::string feature;
};
struct ConsentDenied {
    std::string step;
};
struct Unreachable {
    std::string host;
};
struct Cancelled {};
struct Timeout {
    std::string label;
    std::chrono::nanoseconds limit;
};
struct Failed {
    std::string label;
    std::string detail;
};
struct Controllers {
    std::string detail;
};
struct NotPaired {};
struct Pairing {
    std::string detail;
};
struct NoDataDir {};
struct Json {
    std::string detail;
};
struct Io {
    // The system's description and " (os error N)" when the error came from the system.
    std::string detail;
    std::optional<int> code;  // the system error number, when there is one
};

class CoreError {
public:
    using Variant = std::variant<InvalidAddress, InvalidPin, Unsupported, ConsentDenied, Unreachable, Cancelled,
                                 Timeout, Failed, Controllers, NotPaired, Pairing, NoDataDir, Json, Io>;

    template <class P, class = std::enable_if_t<std::is_constructible_v<Variant, P&&>>>
    CoreError(P&& payload) : v_(std::forward<P>(payload)) {}

    // A failed system call: the system's description of `err`, then " (os error N)".
    static CoreError io_errno(int err);
    // A file-system error; a system error code gets the same form as `io_errno`.
    static CoreError io(const std::error_code& code);
    // An engine foundation error from a file operation (its text already names the system
    // error), or from the JSON reader.
    static CoreError io(const ombrafell_stream::Error& error);
    static CoreError json(const ombrafell_stream::Error& error);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    std::size_t index() const { return v_.index(); }
    const Variant& variant() const { return v_; }
    template <class P>
    const P* get() const {
        return std::get_if<P>(&v_);
    }

    // The user-facing message, one line.
    std::string message() const;

private:
    Variant v_;
};

// A value or a `CoreError`; `OMB_TRY` works on it as on the engine's results.
template <class T>
using Result = ombrafell_stream::Result<T, CoreError>;
using Status = Result<void>;

// A text in double quotes, with double quotes and backslashes escaped by a backslash and
// every control character (C0, DEL and C1) written as \u{XX} in lower-case hexadecimal.
// Bytes that are not UTF-8 are written as \x{XX}.
std::string quoted(std::string_view text);

// A time limit for messages: whole or fractional seconds with "s" from one second up
// (20s, 1.5s), milliseconds with "ms" below (500ms, 0.25ms).
std::string limit_text(std::chrono::nanoseconds limit);

}  // namespace ombrafell_core::error

namespace ombrafell_core {
using error::CoreError;
using error::Result;
using error::Status;
}  // namespace ombrafell_core

template <>
struct fmt::formatter<ombrafell_core::error::CoreError> : fmt::formatter<std::string_view> {
    auto format(const ombrafell_core::error::CoreError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
