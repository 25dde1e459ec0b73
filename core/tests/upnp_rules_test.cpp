/*
 * Checks three UPnP rules on their own: how a numeric answer to adding a port mapping becomes an
 * AddOutcome, which existing port rules a Mapping counts as its own, and the form and spread of
 * new descriptions.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/own/upnp.hpp"

namespace ombrafell_core::own::upnp {
namespace {

TEST(UpnpRules, RefusalsOfAddPortMapping) {
    // Codes without an outcome of their own all become failed, including a negative one.
    const std::pair<int, AddOutcome> cases[] = {
        {0, AddOutcome::added},
        {718, AddOutcome::in_use},
        {725, AddOutcome::permanent_leases_only},
        {402, AddOutcome::description_too_long},
        {606, AddOutcome::failed},
        {501, AddOutcome::failed},
        {724, AddOutcome::failed},
        {-3, AddOutcome::failed},  // no HTTP answer
    };
    for (const auto& [code, outcome] : cases) EXPECT_EQ(add_outcome(code), outcome) << code;
}

TEST(UpnpRules, OwnRule) {
    const Mapping m{Router(Gateway{}), "Ombrafell-0123456789abcdef", Endpoint{{192, 168, 1, 20}, 47910}, 600};
    struct Case {
        std::string name;
        Rule rule;
        bool own;
    };
    auto rule = [](std::string client, std::string description) {
        // Each case starts from the same UDP rule on port 47910 with a 600 lease and an empty
        // remote host. Only the client, the description or one named field then differs from the
        // mapping.
        return Rule{"", 47910, "UDP", 47910, std::move(client), true, std::move(description), 600};
    };
    // These cases expect a rule to count as owned when the client address and ports match and its
    // description equals the mapping's, is a prefix of it, or is empty. A different or longer
    // description, another client, a host name or a set remote host rules it out.
    const Case cases[] = {
        {"the same rule", rule("192.168.1.20", "Ombrafell-0123456789abcdef"), true},
        {"description cut short", rule("192.168.1.20", "Ombrafell-"), true},
        {"no description", rule("192.168.1.20", ""), true},
        {"another run's description", rule("192.168.1.20", "Ombrafell-fedcba9876543210"), false},
        {"a longer description", rule("192.168.1.20", "Ombrafell-0123456789abcdef0"), false},
        {"another device", rule("192.168.1.21", "Ombrafell-0123456789abcdef"), false},
        {"a client that is no address", rule("pc.lan", ""), false},
        {"a remote host", [&] { auto r = rule("192.168.1.20", ""); r.remote_host = "1.2.3.4"; return r; }(), false},
        {"another internal port", [&] { auto r = rule("192.168.1.20", ""); r.internal_port = 47911; return r; }(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(m.owns(c.rule), c.own) << c.name;
}

TEST(UpnpRules, NewDescriptions) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        const auto d = new_description();
        // 26 characters: the 10-character prefix followed by 16 lowercase hex digits.
        ASSERT_EQ(d.size(), 26u) << d;
        EXPECT_EQ(d.substr(0, 10), "Ombrafell-");
        EXPECT_EQ(d.find_first_not_of("0123456789abcdef", 10), std::string::npos) << d;
        seen.insert(d);
    }
    EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace ombrafell_core::own::upnp
