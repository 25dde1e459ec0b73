/*
 * Finds the addresses of this PC that are worth offering to a guest. system_addresses copies every
 * IPv4 and IPv6 address of every adapter from the system's list. rank drops IPv6 addresses,
 * virtual adapters, loopback and link-local addresses, and tags the rest with a kind from
 * classify. guest_reachable_addresses then sorts the survivors by kind, and it takes the lister as
 * a parameter so a fixed listing can replace the system's.
 */
#include "core/net.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "stream/log.hpp"
#include "stream/net/ipv6_text.hpp"

namespace ombrafell_core::net {

namespace {
constexpr std::string_view log_target = "ombrafell_core::net";

// These are matched as substrings of the lower-cased adapter name, so "vEthernet (Default Switch)"
// matches "vethernet".
constexpr std::array<std::string_view, 9> virtual_names = {
    "vethernet", "hyper-v", "wsl", "virtualbox", "vbox", "vmware", "vmnet", "docker", "bluetooth",
};
}  // namespace

std::string ip_text(const Ipv4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

std::string ip_text(const IpAddress& ip) {
    if (const auto* v4 = std::get_if<Ipv4>(&ip)) return ip_text(*v4);
    return ombrafell_stream::net::ipv6_text(std::get<Ipv6>(ip));
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    // inet_pton takes exactly four decimal parts, each 0 to 255.
    if (text.size() > 15) return std::nullopt;
    // A dotted quad has at most 15 characters. The copy adds the terminating zero that inet_pton
    // needs, and the strlen check rejects text with an embedded zero byte, where inet_pton would
    // otherwise stop early.
    char buffer[16] = {};
    std::memcpy(buffer, text.data(), text.size());
    if (std::strlen(buffer) != text.size()) return std::nullopt;
    Ipv4 out{};
    if (inet_pton(AF_INET, buffer, out.data()) != 1) return std::nullopt;
    return out;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
    if (auto v4 = parse_ipv4(text)) return IpAddress{*v4};
    // The buffer must also hold the terminating zero, hence the >= test.
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    if (std::strlen(buffer) != text.size()) return std::nullopt;
    Ipv6 out{};
    if (inet_pton(AF_INET6, buffer, out.data()) != 1) return std::nullopt;
    return IpAddress{out};
}

void to_json(nlohmann::ordered_json& out, const LocalAddress& address) {
    out = nlohmann::ordered_json::object();
    out["ip"] = ip_text(address.ip);
    out["kind"] = words::word(address.kind);
    out["interface"] = address.interface;
}

AddressKind classify(const IpAddress& ip) {
    if (const auto* v4 = std::get_if<Ipv4>(&ip)) {
        const auto a = (*v4)[0];
        const auto b = (*v4)[1];
        if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return AddressKind::lan;
        if (a == 100 && b >= 64 && b <= 127) return AddressKind::overlay;
        if (a == 127) return AddressKind::loopback;
        if (a == 169 && b == 254) return AddressKind::link_local;
        return AddressKind::public_;
    }
    const auto& v6 = std::get<Ipv6>(ip);
    constexpr Ipv6 loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (v6 == loopback) return AddressKind::loopback;
    // This tests fe80::/10: the top two bits of the second byte must be 10, so fe80 and febf match
    // but fec0 does not. First bytes fc and fd mark unique local addresses, which count as lan.
    if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return AddressKind::link_local;
    if (v6[0] == 0xfc || v6[0] == 0xfd) return AddressKind::lan;
    return AddressKind::public_;
}

bool is_virtual_adapter(std::string_view name) {
    std::string lower(name);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::any_of(virtual_names.begin(), virtual_names.end(),
                       [&](std::string_view v) { return lower.find(v) != std::string::npos; });
}

std::optional<LocalAddress> rank(const InterfaceAddress& entry) {
    // IPv6 addresses and virtual adapters are logged at debug level before they are dropped; the
    // loopback and link-local addresses below are dropped without a log.
    if (std::holds_alternative<Ipv6>(entry.ip) || is_virtual_adapter(entry.name)) {
        ombrafell_stream::logging::debug(log_target, "address not offered to guests",
                                         {ombrafell_stream::logging::field("ip", ip_text(entry.ip)),
                                          ombrafell_stream::logging::field("interface", entry.name)});
        return std::nullopt;
    }
    const auto kind = classify(entry.ip);
    if (kind == AddressKind::loopback || kind == AddressKind::link_local) return std::nullopt;
    return LocalAddress{entry.ip, kind, entry.name};
}

Result<std::vector<InterfaceAddress>> system_addresses() {
    ifaddrs* list = nullptr;
    // A failed listing becomes Io carrying the system's errno.
    if (getifaddrs(&list) != 0) return CoreError::io_errno(errno);
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // Entries without an address are skipped, and only the IPv4 and IPv6 families are copied,
        // in the network byte order in which the system stores them.
        if (it->ifa_addr == nullptr) continue;
        const std::string name = it->ifa_name != nullptr ? it->ifa_name : "";
        if (it->ifa_addr->sa_family == AF_INET) {
            Ipv4 ip{};
            std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
            out.push_back({name, ip});
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            Ipv6 ip{};
            std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
            out.push_back({name, ip});
        }
    }
    freeifaddrs(list);
    return out;
}

Result<std::vector<LocalAddress>> guest_reachable_addresses(const Lister& lister) {
    auto entries = OMB_TRY(lister());
    std::vector<LocalAddress> out;
    for (const auto& entry : entries) {
        if (auto offered = rank(entry)) out.push_back(std::move(*offered));
    }
    // The sort is stable, so addresses of equal kind keep the system's order; for example, public,
    // lan, overlay in that order come out lan, overlay, public.
    std::stable_sort(out.begin(), out.end(), [](const LocalAddress& a, const LocalAddress& b) {
        return static_cast<int>(a.kind) < static_cast<int>(b.kind);
    });
    return out;
}

}  // namespace ombrafell_core::net
