/*
 * Builds each error kind's user-facing text and the two helpers messages use: quoted escapes a
 * text for display, and limit_text writes a time limit in seconds or milliseconds. The io
 * factories turn OS error codes into Io payloads whose detail ends in " (os error N)"; other
 * errors keep their own text and carry no number. message dispatches on the variant with one
 * lambda per payload, so std::visit will not compile if a new kind has no lambda here.
 */
#include "core/error.hpp"

#include <algorithm>
#include <cstring>

#include "core/text.hpp"

namespace ombrafell_core::error {
namespace {

// Merges several lambdas into one visitor that has every call operator, for std::visit in message.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The decimal digits of `fraction` (of `width` digits) without trailing zeros, after a
// point; nothing when it is zero.
std::string fraction_text(std::int64_t fraction, int width) {
    // Zero gives no point at all, so 2,000,000,000 ns reads "2s" rather than "2.s".
    if (fraction == 0) return {};
    // The width padding keeps leading zeros: for 1.05 s the remainder 50,000,000 is written at
    // width 9 as "050000000" and trimmed to "05", giving "1.05s".
    std::string digits = fmt::format("{:0{}}", fraction, width);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return "." + digits;
}

}  // namespace

CoreError CoreError::io_errno(int err) {
    return Io{fmt::format("{} (os error {})", std::strerror(err), err), err};
}

CoreError CoreError::io(const std::error_code& code) {
    // Only the generic and system categories carry OS error numbers; any other category keeps its
    // own message and gets no code.
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        return io_errno(code.value());
    }
    return Io{code.message(), std::nullopt};
}

CoreError CoreError::io(const ombrafell_stream::Error& error) {
    std::optional<int> code;
    // The engine error's text is used whole, and a code is recorded only when its cause is an OS
    // error.
    if (error.cause() && (error.cause()->category() == std::generic_category() ||
                          error.cause()->category() == std::system_category())) {
        code = error.cause()->value();
    }
    return Io{error.to_string(), code};
}

CoreError CoreError::json(const ombrafell_stream::Error& error) { return Json{error.to_string()}; }

std::string CoreError::message() const {
    return std::visit(
        Overloaded{
            [](const InvalidAddress& e) {
                return fmt::format("invalid host address {}: {}", quoted(e.input), e.reason);
            },
            [](const InvalidPin&) { return std::string("a PIN must be exactly 6 digits"); },
            [](const Unsupported& e) { return fmt::format("{} is not supported on this platform yet", e.feature); },
            [](const ConsentDenied& e) { return fmt::format("cancelled: {}", e.step); },
            [](const Unreachable& e) {
                return fmt::format(
                    "could not reach a Ombrafell host at {}. Check the address, that both devices are on the "
                    "same network or VPN, and that the host is running",
                    e.host);
            },
            [](const Cancelled&) { return std::string("cancelled"); },
            [](const Timeout& e) { return fmt::format("{} did not finish within {}", e.label, limit_text(e.limit)); },
            [](const Failed& e) { return fmt::format("{} failed: {}", e.label, e.detail); },
            [](const Controllers& e) { return fmt::format("could not list controllers: {}", e.detail); },
            [](const NotPaired&) {
                return std::string("this device isn't paired with the host yet: enter the PIN shown on the host");
            },
            [](const Pairing& e) { return fmt::format("pairing failed: {}", e.detail); },
            [](const NoDataDir&) { return std::string("could not find a user data directory"); },
            [](const Json& e) { return fmt::format("JSON error: {}", e.detail); },
            [](const Io& e) { return fmt::format("I/O error: {}", e.detail); },
        },
        v_);
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto s = text::scalar_at(text, i);
        // An undecodable byte comes back as U+FFFD with length one, while a real U+FFFD in the
        // text spans three bytes, so only the former is written as \x{..}; for example, byte 0xff
        // becomes \x{ff}.
        if (s.code == 0xFFFD && s.length == 1) {
            out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
        } else if (s.code == '"' || s.code == '\\') {
            out += '\\';
            out += static_cast<char>(s.code);
        } else if (s.code < 0x20 || (s.code >= 0x7F && s.code <= 0x9F)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(s.code));
        } else {
            out.append(text.substr(i, s.length));
        }
        i += s.length;
    }
    out += '"';
    return out;
}

std::string limit_text(std::chrono::nanoseconds limit) {
    // Negative limits are clamped to zero and read "0ms".
    const std::int64_t ns = std::max<std::int64_t>(0, limit.count());
    // For example, 1,500,000,000 ns gives 1 and ".5", so "1.5s"; 250,000 ns gives 0 and ".25", so
    // "0.25ms".
    if (ns >= 1'000'000'000) {
        return fmt::format("{}{}s", ns / 1'000'000'000, fraction_text(ns % 1'000'000'000, 9));
    }
    return fmt::format("{}{}ms", ns / 1'000'000, fraction_text(ns % 1'000'000, 6));
}

}  // namespace ombrafell_core::error
