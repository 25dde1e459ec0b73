// Turning the user's host text into a socket address.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "stream/client/client.hpp"

namespace ombrafell_stream::client {
namespace {

struct Asked {
    std::string host;
    std::uint16_t port;
};

// A resolver that knows "den" (at 10.0.0.7) and "den6" (at fd00::7) and remembers what it
// was asked.
struct FakeLookup {
    std::vector<Asked> asked;

    Lookup function() {
        return [this](const std::string& host, std::uint16_t port) -> Result<std::vector<Address>> {
            asked.push_back({host, port});
            if (host == "den") return std::vector<Address>{Address(asio::ip::make_address("10.0.0.7"), port)};
            if (host == "den6") {
                return std::vector<Address>{Address(asio::ip::make_address("fd00::7"), port),
                                            Address(asio::ip::make_address("10.0.0.8"), port)};
            }
            if (host == "empty") return std::vector<Address>{};
            return Error("Name or service not known");
        };
    }
};

TEST(ClientResolve, TextsGiveAddressesOrTheMessageQuotingTheTextAsTyped) {
    struct Case {
        std::string text;
        std::optional<std::string> address;  // as address_text writes it; none: fails
        std::optional<Asked> asked;          // what the resolver is asked, if anything
    };
    const std::vector<Case> cases = {
        // Addresses are taken as they are, without asking the resolver.
        {"192.168.1.20", "192.168.1.20:47910", std::nullopt},
        {"192.168.1.20:5000", "192.168.1.20:5000", std::nullopt},
        {"192.168.1.20:0", "192.168.1.20:0", std::nullopt},
        {"fe80::1", "[fe80::1]:47910", std::nullopt},
        {"[::1]:6000", "[::1]:6000", std::nullopt},
        {"::1", "[::1]:47910", std::nullopt},
        {"fe80::1:5000", "[fe80::1:5000]:47910", std::nullopt},  // a bare IPv6 address, not a port
        // Names with a port of their own are looked up as they are.
        {"den:5000", "10.0.0.7:5000", Asked{"den", 5000}},
        {"den:+5000", "10.0.0.7:5000", Asked{"den", 5000}},
        {"den:65535", "10.0.0.7:65535", Asked{"den", 65535}},
        // Other names get the default port; the resolver's first address wins.
        {"den", "10.0.0.7:47910", Asked{"den", 47910}},
        {"den6", "[fd00::7]:47910", Asked{"den6", 47910}},
        // A last part that is not a port stays in the name, so the look-up fails and the
        // message quotes what the user typed.
        {"myhost:abc", std::nullopt, Asked{"myhost:abc", 47910}},
        {"myhost:70000", std::nullopt, Asked{"myhost:70000", 47910}},
        {"myhost:", std::nullopt, Asked{"myhost:", 47910}},
        {"192.168.1.20:70000", std::nullopt, Asked{"192.168.1.20:70000", 47910}},
        {"[::1]", std::nullopt, Asked{"[::1]", 47910}},
        {"nowhere", std::nullopt, Asked{"nowhere", 47910}},
        {"nowhere:80", std::nullopt, Asked{"nowhere", 80}},
        {"empty", std::nullopt, Asked{"empty", 47910}},
        // Nothing to look up.
        {"", std::nullopt, std::nullopt},
        {":5000", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeLookup lookup;
        auto result = resolve_with(c.text, lookup.function());
        if (c.address) {
            ASSERT_TRUE(result.ok()) << c.text << ": " << result.error().to_string();
            EXPECT_EQ(net::socket::address_text(*result), *c.address) << c.text;
        } else {
            ASSERT_FALSE(result.ok()) << c.text;
            EXPECT_EQ(result.error().to_string(), "cannot find " + c.text + " on the network") << c.text;
        }
        if (c.asked) {
            ASSERT_EQ(lookup.asked.size(), 1u) << c.text;
            EXPECT_EQ(lookup.asked[0].host, c.asked->host) << c.text;
            EXPECT_EQ(lookup.asked[0].port, c.asked->port) << c.text;
        } else {
            EXPECT_TRUE(lookup.asked.empty()) << c.text;
        }
    }
}

TEST(ClientResolve, TheSystemResolverFindsLocalhost) {
    for (const auto& [text, port] : {std::pair<std::string, std::uint16_t>{"localhost", 47910},
                                     std::pair<std::string, std::uint16_t>{"localhost:5000", 5000}}) {
        auto result = resolve(text);
        ASSERT_TRUE(result.ok()) << text << ": " << result.error().to_string();
        EXPECT_TRUE(result->address().is_loopback()) << text << ": " << net::socket::address_text(*result);
        EXPECT_EQ(result->port(), port) << text;
    }
}

}  // namespace
}  // namespace ombrafell_stream::client
