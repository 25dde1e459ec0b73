// The failures the shell reports to the web front end: a fixed code the front end branches
// on, a message for people and, only when hosting needs a permission, the consent asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/backend.hpp"
#include "core/error.hpp"
#include "stream/error.hpp"

namespace ombrafell_app::error {

// The permission a `needs-consent` error asks for.
struct ConsentRequest {
    std::string_view id;  // "install-driver" or "open-firewall"
    std::string explanation;
};

struct UiError {
    std::string_view code;  // one of the fixed codes below
    std::string message;
    std::optional<ConsentRequest> consent;  // only with `needs-consent`

    // Maps a core error to its code and logs "command failed" at INFO with `code` and `error`.
    static UiError from(ombrafell_core::CoreError error);
    // Hosting needs the user's permission for `consent`: its explanation is the message and
    // goes with the consent too. Logs nothing.
    static UiError needs_consent(const ombrafell_core::backend::Consent& consent);
    // Something the shell itself could not do (a background job that ended without a result).
    // Logs nothing.
    static UiError internal(std::string message);
    // A stream setting that breaks a rule. Logs nothing.
    static UiError invalid_settings(std::string message);

    // {"code", "message"} and "consent" {"id", "explanation"} only when present.
    std::string json_text() const;
};

// Every code a `UiError` may carry.
namespace codes {
inline constexpr std::string_view invalid_address = "invalid-address";
inline constexpr std::string_view invalid_pin = "invalid-pin";
inline constexpr std::string_view unsupported = "unsupported";
inline constexpr std::string_view consent_denied = "consent-denied";
inline constexpr std::string_view unreachable = "unreachable";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view timeout = "timeout";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view pairing_failed = "pairing-failed";
inline constexpr std::string_view internal = "internal";
inline constexpr std::string_view needs_consent = "needs-consent";
inline constexpr std::string_view invalid_settings = "invalid-settings";
inline constexpr std::string_view update_failed = "update-failed";
}  // namespace codes

// The id of a consent as the front end names it: "install-driver" or "open-firewall".
std::string_view consent_id(const ombrafell_core::backend::Consent& consent);

// A value or a `UiError`.
template <class T>
using UiResult = ombrafell_stream::Result<T, UiError>;

}  // namespace ombrafell_app::error
