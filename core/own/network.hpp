// The public address and port-forwarding state that a host shows its user.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/words.hpp"

namespace ombrafell_core::own::network {

enum class Lookup : std::uint8_t { idle, checking, detected, stale, unavailable };
enum class Forwarding : std::uint8_t { off, trying, mapped, existing, failed };
// Where the public address came from.
enum class Source : std::uint8_t { router, internet_lookup };

struct NetworkStatus {
    std::optional<std::array<std::uint8_t, 4>> public_ip;
    std::optional<Source> source;
    Lookup lookup = Lookup::idle;
    Forwarding forwarding = Forwarding::off;
    std::optional<std::string> lookup_message;
    std::optional<std::string> forwarding_message;

    friend bool operator==(const NetworkStatus&, const NetworkStatus&) = default;
};

// {publicIp, source, lookup, forwarding, lookupMessage, forwardingMessage}, absent values null.
void to_json(nlohmann::ordered_json& out, const NetworkStatus& status);

}  // namespace ombrafell_core::own::network

template <>
struct ombrafell_core::words::Table<ombrafell_core::own::network::Lookup> {
    static constexpr std::array<std::string_view, 5> words = {"idle", "checking", "detected", "stale", "unavailable"};
};
template <>
struct ombrafell_core::words::Table<ombrafell_core::own::network::Forwarding> {
    static constexpr std::array<std::string_view, 5> words = {"off", "trying", "mapped", "existing", "failed"};
};
template <>
struct ombrafell_core::words::Table<ombrafell_core::own::network::Source> {
    static constexpr std::array<std::string_view, 2> words = {"router", "internet-lookup"};
};
