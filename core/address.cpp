/*
 * Checks and rewrites host text. An IPv4 or IPv6 literal, bracketed or not, comes back in
 * canonical form. Any other text must pass the DNS name rules and comes back lower-cased. A
 * failure carries the untrimmed input and one reason.
 */
#include "core/address.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <arpa/inet.h>

#include "core/text.hpp"
#include "stream/net/ipv6_text.hpp"

namespace ombrafell_core::address {
namespace {

// Keeps the input untrimmed, so the error shows the text as the user typed it.
CoreError invalid(std::string_view input, const char* reason) {
    return error::InvalidAddress{std::string(input), reason};
}

bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The canonical text of an IP literal, or nothing when `literal` is not one.
std::optional<std::string> ip_text(const std::string& literal) {
    std::array<std::uint8_t, 4> v4{};
    // inet_pton returns 1 only when the whole string is a literal of that family. The bytes are
    // then written back as dotted decimal.
    if (::inet_pton(AF_INET, literal.c_str(), v4.data()) == 1) {
        return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    }
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, literal.c_str(), v6.data()) == 1) return ombrafell_stream::net::ipv6_text(v6);
    return std::nullopt;
}

}  // namespace

Result<HostAddress> HostAddress::parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.empty()) return invalid(input, "empty");

    std::string_view literal = t;
    // Brackets are stripped only when both are present, so "[::1]" is read as "::1". A bracketed
    // name falls through and fails on '['.
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') literal = t.substr(1, t.size() - 2);
    // inet_pton reads up to a NUL: a literal holding one is no address.
    if (literal.find('\0') == std::string_view::npos) {
        // The copy gives inet_pton the NUL-terminated string it needs.
        if (auto ip = ip_text(std::string(literal))) return HostAddress(std::move(*ip));
    }

    std::string_view name = t;
    // t is not empty here, so back() is valid. "a." becomes "a", while "." becomes empty and fails
    // on its empty part.
    if (name.back() == '.') name.remove_suffix(1);
    if (name.size() > 253) return invalid(input, "longer than 253 characters");
    std::size_t start = 0;
    while (true) {
        const auto dot = name.find('.', start);
        // Takes the text up to the next dot, or the rest of the name, so "a..b" yields an empty
        // middle part.
        const auto part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 63) return invalid(input, "each name part must be 1 to 63 characters");
        if (part.front() == '-' || part.back() == '-') {
            return invalid(input, "a name part cannot start or end with '-'");
        }
        for (char c : part) {
            if (!name_character(c)) return invalid(input, "only letters, digits, '-' and '.' are allowed");
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Only ASCII letters can remain, so a plain ASCII shift is enough: "Host.Example" becomes
    // "host.example".
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return HostAddress(std::move(lower));
}

}  // namespace ombrafell_core::address
