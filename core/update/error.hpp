// The updater's error: five kinds, each with a fixed text that users read as it is.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "stream/error.hpp"

namespace ombrafell_core::update {

// Updates are switched off in this build (no manifest address).
struct Disabled {};
// The update server could not be reached or the transfer failed; the HTTP client's text.
struct Network {
    std::string text;
};
// The signed update information does not hold; the reason.
struct NotGenuine {
    std::string reason;
};
// The downloaded package differs from what the signed manifest promised, or is no sound ZIP.
struct BadDownload {
    std::string reason;
};
// A file-system error: the system's text, or a message naming the file that failed.
struct Io {
    std::string text;
};

class UpdateError {
public:
    using Variant = std::variant<Disabled, Network, NotGenuine, BadDownload, Io>;

    template <class P, class = std::enable_if_t<std::is_constructible_v<Variant, P&&>>>
    UpdateError(P&& payload) : v_(std::forward<P>(payload)) {}

    // A failed system call: its description, then " (os error N)".
    static UpdateError io_errno(int err);
    static UpdateError io(const std::error_code& code);
    // The same text for an error number, for messages that wrap it.
    static std::string errno_text(int err);
    static std::string code_text(const std::error_code& code);

    const Variant& variant() const { return v_; }
    template <class P>
    const P* get() const {
        return std::get_if<P>(&v_);
    }
    template <class P>
    bool is() const {
        return std::holds_alternative<P>(v_);
    }
    // The text the kind carries (empty for `Disabled`).
    const std::string& detail() const;

    // The text shown to the user.
    std::string message() const;

private:
    Variant v_;
};

template <class T>
using Result = ombrafell_stream::Result<T, UpdateError>;
using Status = Result<void>;

}  // namespace ombrafell_core::update

template <>
struct fmt::formatter<ombrafell_core::update::UpdateError> : fmt::formatter<std::string_view> {
    auto format(const ombrafell_core::update::UpdateError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
