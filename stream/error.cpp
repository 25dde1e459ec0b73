/*
 * Builds errors from system error codes and joins an error's context chain into one string.
 */
#include "stream/error.hpp"

#include <cerrno>

namespace ombrafell_stream {

Error Error::from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }

Error Error::from_code(std::error_code code) {
    std::string text = code.message();
    // Only generic and system codes get the number appended, so errno 2 gives its message followed
    // by " (os error 2)".
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        text += " (os error " + std::to_string(code.value()) + ")";
    }
    return Error(std::move(text), code);
}

std::string Error::to_string() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        // The separator goes only between phrases: a single phrase comes out unchanged and an
        // empty chain gives an empty string.
        if (i != 0) out += ": ";
        out += chain_[i];
    }
    return out;
}

}  // namespace ombrafell_stream
