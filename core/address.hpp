// The address of a host to join: a validated host name or IP literal, without a port.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"

namespace ombrafell_core::address {

// Either the canonical text of an IP address (no brackets, no port; IPv6 as RFC 5952
// writes it) or a lower-case DNS name without a trailing dot.
class HostAddress {
public:
    // Trims Unicode white space, then reads an IPv4 or IPv6 literal (IPv6 may be in
    // brackets) or a DNS name. A failure is `InvalidAddress` with `text` exactly as given.
    static Result<HostAddress> parse(std::string_view text);

    const std::string& text() const { return text_; }

    friend bool operator==(const HostAddress&, const HostAddress&) = default;

private:
    explicit HostAddress(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace ombrafell_core::address

template <>
struct fmt::formatter<ombrafell_core::address::HostAddress> : fmt::formatter<std::string_view> {
    auto format(const ombrafell_core::address::HostAddress& a, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.text(), ctx);
    }
};
