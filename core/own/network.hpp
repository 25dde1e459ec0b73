// The public address and port-forwarding state that a host shows its user, kept current by
// one background thread per process, the network worker. Callers only change flags and read
// a copy of the status: they never wait on the network.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/net.hpp"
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

// Begins or updates a hosting run: `fresh` when a new engine server was just started.
// Fails only when the worker thread cannot be created.
Status start(bool direct, bool fresh);
// Ends the hosting run; the new generation, for `wait_for_cleanup`.
std::uint64_t stop();
// Waits until the worker has removed the mapping of the run that `stop` ended, a new run
// began, or 20 s have passed.
void wait_for_cleanup(std::uint64_t generation);
NetworkStatus status();
// The user asks for a fresh public address (at most once per 30 s).
void check_public_ip();
// The user asks for a new mapping attempt (at most once per 30 s).
void retry_forwarding();
// An early address lookup before hosting starts.
Status prefetch();

bool is_public_ipv4(const net::Ipv4& address);
// One request to the public-address service: the address, or a message for the user.
std::variant<net::Ipv4, std::string> internet_lookup();

// The instants that the worker's rules (freshness, throttles, renewal) are measured in.
using Instant = std::chrono::steady_clock::time_point;
Instant now();

// For tests only.
namespace test_hooks {
// Moves the worker's clock forward.
void advance_clock(std::chrono::nanoseconds by);
// Sends the lookup to this address (plain HTTP allowed) instead of the built-in service.
void set_lookup_url(std::string url);
// Whether a prefetched address waits to be used.
bool has_prefetched();
// Calls `hook` with every new status from now on, in the order of the changes, on the thread
// that made each change and with the status lock held: the hook must not call back into this
// module. An empty hook ends the calls.
void on_status_change(std::function<void(const NetworkStatus&)> hook);
}  // namespace test_hooks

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
