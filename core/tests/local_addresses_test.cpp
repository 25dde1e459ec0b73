/*
 * Tests how guest_reachable_addresses picks the local addresses offered to guests. Canned
 * interface lists go in, and the result comes back as "interface ip kind" strings. The debug lines
 * logged for each address left out are captured and compared as "interface ip". Separate tables
 * check classify by prefix and is_virtual_adapter by name. The last test covers the JSON form, a
 * failing lister and the real list of the machine. The helpers turn texts into addresses and
 * results back into strings, so each case reads as plain text.
 */
#include <gtest/gtest.h>

#include "core/net.hpp"
#include "stream/json.hpp"
#include "stream/log.hpp"

namespace ombrafell_core::net {
namespace {

using ombrafell_stream::logging::Capture;

// A text that does not parse fails the current test with the text in the message, and a default
// Ipv4 is returned in its place so the case can still run to its end.
IpAddress ip(std::string_view text) {
    auto parsed = parse_ip(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(IpAddress{Ipv4{}});
}

Lister listing(std::vector<std::pair<std::string, std::string>> entries) {
    // The entries are captured by value, so the Lister stays valid after the argument vector is
    // gone. Each call parses the texts again and always returns a successful result.
    return [entries] {
        std::vector<InterfaceAddress> out;
        // The given order is kept, so a case can check that the result follows the order in which
        // the system listed its interfaces.
        for (const auto& [name, text] : entries) out.push_back({name, ip(text)});
        return Result<std::vector<InterfaceAddress>>(out);
    };
}

// "interface ip kind" for each offered address, in order.
std::vector<std::string> offered(const Lister& lister) {
    // A failed result fails the expectation and then yields an empty list, so the comparison with
    // the expected strings also fails and shows what was missing.
    auto result = guest_reachable_addresses(lister);
    EXPECT_TRUE(result.ok());
    std::vector<std::string> out;
    if (!result) return out;
    for (const auto& a : *result) out.push_back(a.interface + " " + ip_text(a.ip) + " " + std::string(words::word(a.kind)));
    return out;
}

// "interface ip" of each "not offered" debug line.
std::vector<std::string> not_offered(const Capture& capture) {
    std::vector<std::string> out;
    // Each matching record must be a debug line from the ombrafell_core::net target. A missing
    // field shows as "?", so it fails the comparison visibly instead of being skipped.
    for (const auto& r : capture.find("address not offered to guests")) {
        EXPECT_EQ(r.level, ombrafell_stream::logging::Level::debug);
        EXPECT_EQ(r.target, "ombrafell_core::net");
        out.push_back(r.field("interface").value_or("?") + " " + r.field("ip").value_or("?"));
    }
    return out;
}

TEST(LocalAddresses, OfferedAddressesOfAPcAndWhatIsLogged) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> system;
        std::vector<std::string> offered;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"wired, VPN, WSL switch and loopback",
         {{"Ethernet", "192.168.1.20"},
          {"Ethernet", "2001:db8::5"},
          {"Tailnet", "100.101.102.103"},
          {"vEthernet (WSL)", "172.28.0.1"},
          {"Loopback Pseudo-Interface 1", "127.0.0.1"}},
         {"Ethernet 192.168.1.20 lan", "Tailnet 100.101.102.103 overlay"},
         {"Ethernet 2001:db8::5", "vEthernet (WSL) 172.28.0.1"}},
        {"a Bluetooth network adapter",
         {{"BlueTooth Network Connection", "192.168.44.2"}, {"Wi-Fi", "192.168.1.7"}},
         {"Wi-Fi 192.168.1.7 lan"},
         {"BlueTooth Network Connection 192.168.44.2"}},
        {"a virtual machine's adapter",
         {{"VMWARE Network Adapter VMnet8", "192.168.80.1"}},
         {},
         {"VMWARE Network Adapter VMnet8 192.168.80.1"}},
        {"a public address listed before a 10.x one",
         {{"Uplink", "203.0.114.9"}, {"Office", "10.1.2.3"}},
         {"Office 10.1.2.3 lan", "Uplink 203.0.114.9 public"},
         {}},
        {"no answer from DHCP", {{"Ethernet", "169.254.12.3"}}, {}, {}},
        {"two home-network addresses keep the system's order",
         {{"Wi-Fi", "192.168.1.30"}, {"Ethernet", "10.0.0.4"}, {"Ethernet 2", "172.31.255.1"}},
         {"Wi-Fi 192.168.1.30 lan", "Ethernet 10.0.0.4 lan", "Ethernet 2 172.31.255.1 lan"},
         {}},
        {"nothing usable", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Capture for each case, so only the lines logged while that case runs are compared;
        // SCOPED_TRACE puts the case name on any failure.
        Capture capture;
        EXPECT_EQ(offered(listing(c.system)), c.offered);
        EXPECT_EQ(not_offered(capture), c.logged);
    }
}

TEST(LocalAddresses, KindsByPrefix) {
    // Each range is checked at its edges with a neighbour just outside it. For example, 172.15 and
    // 172.32 are public around the lan block 172.16–172.31, and fe80 through febf is link-local
    // while fec0 is public. The unspecified "::" also counts as public.
    const std::pair<std::string_view, AddressKind> cases[] = {
        {"10.0.0.0", AddressKind::lan},          {"10.255.255.255", AddressKind::lan},
        {"172.15.0.1", AddressKind::public_},    {"172.16.0.1", AddressKind::lan},
        {"172.31.0.1", AddressKind::lan},        {"172.32.0.1", AddressKind::public_},
        {"192.168.0.1", AddressKind::lan},       {"192.169.0.1", AddressKind::public_},
        {"100.63.0.1", AddressKind::public_},    {"100.64.0.1", AddressKind::overlay},
        {"100.127.255.1", AddressKind::overlay}, {"100.128.0.1", AddressKind::public_},
        {"127.5.0.1", AddressKind::loopback},    {"169.254.0.1", AddressKind::link_local},
        {"169.253.0.1", AddressKind::public_},   {"8.8.8.8", AddressKind::public_},
        {"::1", AddressKind::loopback},          {"fe80::1", AddressKind::link_local},
        {"febf::1", AddressKind::link_local},    {"fec0::1", AddressKind::public_},
        {"fc00::1", AddressKind::lan},           {"fd12:3456::1", AddressKind::lan},
        {"2001:db8::1", AddressKind::public_},   {"::", AddressKind::public_},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(classify(ip(text)), kind) << text;
}

TEST(LocalAddresses, VirtualAdapterNames) {
    // The second test's "BlueTooth" and "VMWARE" and the lowercase "vmnet1" here show that the
    // name match ignores ASCII case. "hyper v" without its hyphen does not match, and the last
    // entry is expected not to match either.
    const std::pair<std::string_view, bool> cases[] = {
        {"vEthernet (Default Switch)", true}, {"Hyper-V Virtual Ethernet", true}, {"WSL", true},
        {"VirtualBox Host-Only Network", true}, {"VBoxNet0", true}, {"VMware Network Adapter", true},
        {"vmnet1", true}, {"docker0", true}, {"Bluetooth Network Connection", true},
        {"Ethernet", false}, {"Wi-Fi", false}, {"hyper v", false}, {"V\xc3\x89THERNET", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(is_virtual_adapter(name), expected) << name;
}

TEST(LocalAddresses, JsonFormAndListErrors) {
    // ordered_json keeps the field order ip, kind, interface, and the exact dumped text is
    // compared.
    nlohmann::ordered_json j = LocalAddress{ip("192.168.1.20"), AddressKind::lan, "Ethernet"};
    EXPECT_EQ(ombrafell_stream::json::dump(j), R"({"ip":"192.168.1.20","kind":"lan","interface":"Ethernet"})");
    // An IPv6 address written out in full comes back in its shortest form.
    nlohmann::ordered_json v6 = LocalAddress{ip("2001:db8:0:0:0:0:0:5"), AddressKind::public_, "x"};
    EXPECT_EQ(v6["ip"], "2001:db8::5");

    // The error from the lister is passed through unchanged in kind: an io error stays io.
    Lister failing = [] { return Result<std::vector<InterfaceAddress>>(CoreError::io_errno(ENOMEM)); };
    auto result = guest_reachable_addresses(failing);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), error::Kind::io);

    // The real list of this machine reads, and never offers its loopback address.
    auto real = guest_reachable_addresses();
    ASSERT_TRUE(real.ok());
    for (const auto& a : *real) EXPECT_NE(a.kind, AddressKind::loopback);
}

}  // namespace
}  // namespace ombrafell_core::net
