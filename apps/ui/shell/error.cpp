/*
 * Turns core errors and the shell's own failures into `UiError` values, and writes them out for
 * the front end. `from` picks a code by the core error's variant position through `kind_codes`,
 * and it is the only factory that logs. `json_text` writes the code, the message and, when
 * present, the consent as one compact JSON object.
 */
#include "apps/ui/shell/error.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "stream/log.hpp"

namespace ombrafell_app::error {
namespace {

namespace log = ombrafell_stream::logging;

// The codes of the core's kinds, by their order number; kinds beyond the table are `failed`.
constexpr std::array<std::string_view, 11> kind_codes = {
    codes::invalid_address, codes::invalid_pin, codes::unsupported, codes::consent_denied,
    codes::unreachable,     codes::cancelled,   codes::timeout,     codes::failed,
    codes::failed,          codes::failed,      codes::pairing_failed,
};

}  // namespace

UiError UiError::from(ombrafell_core::CoreError error) {
    // The variant position picks the code. For example, position 5 gives "cancelled", position 8
    // gives "failed", and position 11 or beyond also gives "failed".
    const std::size_t kind = error.index();
    const std::string_view code = kind < kind_codes.size() ? kind_codes[kind] : codes::failed;
    std::string message = error.message();
    log::info("ombrafell_app::error", "command failed", {log::field("code", code), log::field("error", message)});
    return UiError{code, std::move(message), std::nullopt};
}

std::string_view consent_id(const ombrafell_core::backend::Consent& consent) {
    using Step = ombrafell_core::backend::Consent::Step;
    // Every step other than `driver` is named "open-firewall".
    return consent.step == Step::driver ? "install-driver" : "open-firewall";
}

UiError UiError::needs_consent(const ombrafell_core::backend::Consent& consent) {
    // The explanation appears twice: once as the message and once inside the consent object the
    // front end reads.
    return UiError{codes::needs_consent, consent.explanation(), ConsentRequest{consent_id(consent), consent.explanation()}};
}

UiError UiError::internal(std::string message) { return UiError{codes::internal, std::move(message), std::nullopt}; }

UiError UiError::invalid_settings(std::string message) {
    return UiError{codes::invalid_settings, std::move(message), std::nullopt};
}

std::string UiError::json_text() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["code"] = code;
    out["message"] = message;
    if (consent) {
        nlohmann::ordered_json c = nlohmann::ordered_json::object();
        c["id"] = consent->id;
        c["explanation"] = consent->explanation;
        out["consent"] = std::move(c);
    }
    // Compact output. Invalid UTF-8 in the message is replaced rather than thrown.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ombrafell_app::error
