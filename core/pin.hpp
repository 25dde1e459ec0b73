// The six-digit PIN that a host shows and a guest enters.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"

namespace ombrafell_core::pin {

// Six decimal digits; leading zeros are digits like any other. Logs and diagnostics print it
// as "Pin(******)" (its formatter); only `digits` gives the digits.
class Pin {
public:
    // A new random PIN from the system's random source.
    static Result<Pin> generate();
    // The same from a given source of 8-byte batches: bytes of 250 and up are skipped, any
    // other byte gives the next digit (byte mod 10), and the rest of the batch is dropped
    // once six digits are drawn.
    using Source = std::function<Status(std::span<std::uint8_t, 8>)>;
    static Result<Pin> generate(const Source& source);

    // Six ASCII digits with Unicode white space around them allowed; else `InvalidPin`.
    static Result<Pin> parse(std::string_view text);

    std::string digits() const { return std::string(digits_.begin(), digits_.end()); }

    friend bool operator==(const Pin&, const Pin&) = default;

private:
    Pin() = default;
    std::array<char, 6> digits_{};
};

}  // namespace ombrafell_core::pin

template <>
struct fmt::formatter<ombrafell_core::pin::Pin> : fmt::formatter<std::string_view> {
    auto format(const ombrafell_core::pin::Pin&, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format("Pin(******)", ctx);
    }
};
