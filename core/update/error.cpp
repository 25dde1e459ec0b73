/*
 * Turns each error kind into the text users read: error numbers and error codes become the
 * system's description with the number after it, and message() wraps the carried text in a fixed
 * sentence chosen by the kind's position in the variant.
 */
#include "core/update/error.hpp"

#include <cstring>

namespace ombrafell_core::update {
namespace {

// The text the kind carries; none for `Disabled`.
const std::string* carried(const UpdateError::Variant& v) {
    return std::visit(
        [](const auto& e) -> const std::string* {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Disabled>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, NotGenuine> || std::is_same_v<T, BadDownload>) {
                return &e.reason;
            } else {
                return &e.text;
            }
        },
        v);
}

}  // namespace

// For error number 13, the text is the system's description of 13 followed by " (os error 13)".
std::string UpdateError::errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string UpdateError::code_text(const std::error_code& code) {
    // Generic and system categories hold plain error numbers, so they get the errno_text form; any
    // other category gives its own message, without a number.
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        return errno_text(code.value());
    }
    return code.message();
}

UpdateError UpdateError::io_errno(int err) { return Io{errno_text(err)}; }

UpdateError UpdateError::io(const std::error_code& code) { return Io{code_text(code)}; }

const std::string& UpdateError::detail() const {
    // The static empty string lets detail() return a reference even for Disabled.
    static const std::string none;
    const std::string* text = carried(v_);
    return text ? *text : none;
}

std::string UpdateError::message() const {
    const std::string& text = detail();
    // The cases follow the Variant's order (Disabled, Network, NotGenuine, BadDownload), and Io
    // falls to default and is shown as it is; reordering the variant changes these texts.
    switch (v_.index()) {
        case 0: return "this build does not check for updates";
        case 1: return fmt::format("could not reach the update server: {}", text);
        case 2: return fmt::format("the update information is not genuine ({}); nothing was installed", text);
        case 3:
            return fmt::format("the download does not match the published update ({}); nothing was installed", text);
        default: return text;
    }
}

}  // namespace ombrafell_core::update
