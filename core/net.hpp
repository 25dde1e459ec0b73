// This PC's addresses that a guest can plausibly reach, with the kind of network of each.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/words.hpp"

namespace ombrafell_core::net {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
using IpAddress = std::variant<Ipv4, Ipv6>;

// Dotted decimal for IPv4, the usual compressed form for IPv6.
std::string ip_text(const IpAddress& ip);
std::string ip_text(const Ipv4& ip);
// An IPv4 literal in dotted decimal (four parts), or an IPv6 literal; nothing else.
std::optional<IpAddress> parse_ip(std::string_view text);
std::optional<Ipv4> parse_ipv4(std::string_view text);

// In sort order: home networks first.
enum class AddressKind : std::uint8_t { lan = 0, overlay = 1, public_ = 2, loopback = 3, link_local = 4 };

struct LocalAddress {
    IpAddress ip;
    AddressKind kind;
    std::string interface;  // the adapter's name as the system lists it

    friend bool operator==(const LocalAddress&, const LocalAddress&) = default;
};

// {ip, kind, interface}.
void to_json(nlohmann::ordered_json& out, const LocalAddress& address);

// One address of one adapter, as the system lists it.
struct InterfaceAddress {
    std::string name;
    IpAddress ip;
};

// Every address of every adapter, in the system's order; `Io` when the list cannot be read.
using Lister = std::function<Result<std::vector<InterfaceAddress>>()>;
Result<std::vector<InterfaceAddress>> system_addresses();

AddressKind classify(const IpAddress& ip);
// Whether the name marks a virtual switch, a virtual machine's or a container's network,
// or a Bluetooth network adapter (ASCII letters compared without case).
bool is_virtual_adapter(std::string_view name);
// The address as offered to guests, or nothing when it is not offered.
std::optional<LocalAddress> rank(const InterfaceAddress& entry);

// The offered addresses sorted by kind, the system's order kept within a kind.
Result<std::vector<LocalAddress>> guest_reachable_addresses(const Lister& lister = system_addresses);

}  // namespace ombrafell_core::net

template <>
struct ombrafell_core::words::Table<ombrafell_core::net::AddressKind> {
    static constexpr std::array<std::string_view, 5> words = {"lan", "overlay", "public", "loopback", "link-local"};
};
