// The router side of port forwarding: finding the home router over UPnP, the one mapping
// "UDP, external port 47910" that this app adds, renews and removes, and the test that tells
// this app's own rule from anybody else's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/net.hpp"
#include "stream/error.hpp"

namespace ombrafell_core::own::upnp {

inline constexpr std::uint16_t port = 47910;
inline constexpr std::string_view product = "Ombrafell";

// A message for the user, the only outcome of a failure here.
struct Failure {
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
};
template <class T>
using Outcome = ombrafell_stream::Result<T, Failure>;

inline constexpr std::string_view no_router = "No supported router answered.";
inline constexpr std::string_view no_route = "Could not inspect the router route.";
inline constexpr std::string_view other_device =
    "UDP 47910 already forwards to another device. Configure forwarding manually.";
inline constexpr std::string_view disabled_rule =
    "A disabled router rule exists for UDP 47910. Enable it or remove it.";
inline constexpr std::string_view refused = "The router could not configure automatic forwarding.";
inline constexpr std::string_view renewal_refused = "The router stopped accepting automatic forwarding.";
inline constexpr std::string_view rule_changed = "The router rule for UDP 47910 changed; it was left untouched.";
inline constexpr std::string_view rules_unlisted = "The router does not list its rules.";
inline constexpr std::string_view rules_too_long = "The router's rule list is too long to read.";
inline constexpr std::string_view cleanup_failed =
    "Router cleanup failed; the temporary rule may remain until its lease expires.";

// The gateway found by the search: where its connection service takes control requests.
struct Gateway {
    std::string control_url;
    std::string service_type;
};

// An SSDP search for an Internet Gateway Device, limited to 3 s.
Outcome<Gateway> gateway();

// A rule as the router lists it.
struct Rule {
    std::string remote_host;
    std::uint16_t external_port = 0;
    std::string protocol;
    std::uint16_t internal_port = 0;
    std::string internal_client;
    bool enabled = false;
    std::string description;
    std::uint32_t lease = 0;
};

enum class AddOutcome : std::uint8_t { added, in_use, permanent_leases_only, description_too_long, failed };
// How the router's refusal of AddPortMapping (its UPnP error code, or a negative code for a
// failure on the way) is taken.
AddOutcome add_outcome(int code);

struct Endpoint {
    net::Ipv4 ip{};
    std::uint16_t port = upnp::port;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The rule scan's limits: indexes read, and time from the start of the scan.
inline constexpr unsigned scan_max_entries = 64;
inline constexpr std::chrono::seconds scan_time_limit{6};

// A gateway as this app uses it: everything concerns UDP 47910.
class Router {
public:
    explicit Router(Gateway gateway) : gateway_(std::move(gateway)) {}

    AddOutcome add(const Endpoint& local, std::uint32_t lease, std::string_view description) const;
    // The first UDP 47910 rule of the router's list, or none.
    Outcome<std::optional<Rule>> entry() const;
    Outcome<void> remove() const;
    // The router's external address as it gives it; nothing when the request fails.
    std::optional<std::string> external_address() const;

    const Gateway& gateway() const { return gateway_; }

    enum class ScanEnd : std::uint8_t { found, end_of_list, error_answer, too_long };
    struct Scan {
        ScanEnd end;
        std::optional<Rule> rule;
    };
    Scan scan() const;

private:
    Gateway gateway_;
};

// A mapping this app added and must renew and remove.
struct Mapping {
    Router router;
    std::string description;
    Endpoint local;
    std::uint32_t lease = 600;  // 0 when the router takes only permanent leases

    // Whether a rule on the router is this mapping's own (a shortened copy of its description counts).
    bool owns(const Rule& rule) const;
    // Removes the mapping's rule if it is still the mapping's own.
    Outcome<void> close() const;
};

// "Ombrafell-" and 16 lower-case hexadecimal digits of a random 64-bit number.
std::string new_description();

struct Existing {};
// Mapped (a new `Mapping`), existing (a rule for this PC this app did not make), or failed
// with a reason for the user.
using Attempt = std::variant<Mapping, Existing, Failure>;
Attempt attempt();

// Adds the held mapping again; a message when that fails.
std::optional<std::string> renew(const Mapping& mapping);

}  // namespace ombrafell_core::own::upnp
