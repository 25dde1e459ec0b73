/*
 * Tests internet_lookup against a fake HTTP service. Each canned answer must give either the
 * parsed address or the user-facing message expected for it. A service that is gone and one that
 * never answers both give the unavailable message, the second only after about 5 s. A table of
 * range edges checks is_public_ipv4. outcome flattens the variant result to one string, so address
 * and message compare alike.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/own/network.hpp"
#include "core/tests/netns/support/fake_lookup.hpp"

namespace ombrafell_core::own::network {
namespace {

using namespace std::chrono_literals;
using ombrafell_test::FakeLookup;
using ombrafell_test::HttpResponse;

std::string outcome(const std::variant<net::Ipv4, std::string>& r) {
    if (const auto* ip = std::get_if<net::Ipv4>(&r)) return net::ip_text(*ip);
    return std::get<std::string>(r);
}

TEST(PublicAddressLookup, AnswersOfTheService) {
    // 244 spaces plus the 11-character address plus a newline make 256 bytes, which is accepted.
    // One leading space more, 257 bytes, is over the limit.
    const std::string body256 = std::string(244, ' ') + "81.2.69.161\n";
    const std::string body257 = " " + body256;
    ASSERT_EQ(body256.size(), 256u);
    struct Case {
        std::string name;
        HttpResponse answer;
        std::string outcome;
    };
    // Any status but 200, including a redirect, gives the unexpected-response message. An
    // oversized or truncated body gives the limit message. A body that is not valid UTF-8, not an
    // address, not IPv4 or not public gives "No public IPv4 was returned.", and so does an empty
    // one.
    const Case cases[] = {
        {"plain address", {200, "text/plain", "81.2.69.161"}, "81.2.69.161"},
        {"white space around", {200, "text/plain", " 1.2.3.4\n"}, "1.2.3.4"},
        {"256 bytes", {200, "text/plain", body256}, "81.2.69.161"},
        {"status 500", {500, "text/plain", "81.2.69.161"}, "Public IP lookup returned an unexpected response."},
        {"a redirect is not followed", {302, "text/plain", ""}, "Public IP lookup returned an unexpected response."},
        {"257 bytes", {200, "text/plain", body257},
         "Public IP lookup failed or exceeded its response limit."},
        {"closed before the body", {200, "text/plain", "81.2.69.161", 0ms, true},
         "Public IP lookup failed or exceeded its response limit."},
        {"not UTF-8", {200, "text/plain", "81.2.69.161\xff"}, "No public IPv4 was returned."},
        {"a private address", {200, "text/plain", "10.0.0.1"}, "No public IPv4 was returned."},
        {"carrier-grade NAT", {200, "text/plain", "100.72.1.5"}, "No public IPv4 was returned."},
        {"an IPv6 address", {200, "text/plain", "2001:db8::1"}, "No public IPv4 was returned."},
        {"not an address", {200, "text/plain", "<html>hello</html>"}, "No public IPv4 was returned."},
        {"empty", {200, "text/plain", ""}, "No public IPv4 was returned."},
    };
    // One service is reused for all cases; its answer is replaced before each call.
    FakeLookup service;
    test_hooks::set_lookup_url(service.url());
    for (const auto& c : cases) {
        service.set(c.answer);
        EXPECT_EQ(outcome(internet_lookup()), c.outcome) << c.name;
    }
}

TEST(PublicAddressLookup, NoServiceAndAServiceThatNeverAnswers) {
    {
        // The fake is destroyed at the end of the block, so the URL it left behind reaches no
        // service and the lookup cannot connect.
        FakeLookup gone;
        test_hooks::set_lookup_url(gone.url());
    }
    EXPECT_EQ(outcome(internet_lookup()), "Public IP lookup unavailable. LAN and VPN hosting still work.");

    // The answer is delayed 60 s. The lookup must give up between 4.9 s and 8 s with the same
    // unavailable message.
    FakeLookup silent({200, "text/plain", "81.2.69.161", 60s});
    test_hooks::set_lookup_url(silent.url());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(internet_lookup()), "Public IP lookup unavailable. LAN and VPN hosting still work.");
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
}

TEST(PublicAddressLookup, PublicAddresses) {
    const std::pair<net::Ipv4, bool> cases[] = {
        {{0, 1, 2, 3}, false},       {{10, 0, 0, 1}, false},     {{100, 63, 255, 255}, true},
        {{100, 64, 0, 0}, false},    {{100, 127, 255, 255}, false}, {{100, 128, 0, 0}, true},
        {{127, 0, 0, 1}, false},     {{169, 254, 1, 1}, false},  {{172, 15, 255, 255}, true},
        {{172, 16, 0, 0}, false},    {{172, 31, 255, 255}, false}, {{172, 32, 0, 0}, true},
        {{192, 0, 0, 9}, false},     {{192, 0, 1, 1}, true},     {{192, 0, 2, 1}, false},
        {{192, 88, 99, 1}, false},   {{192, 88, 98, 1}, true},   {{192, 168, 1, 1}, false},
        {{198, 17, 0, 1}, true},     {{198, 18, 0, 1}, false},   {{198, 19, 255, 255}, false},
        {{198, 20, 0, 1}, true},     {{198, 51, 100, 7}, false}, {{203, 0, 113, 7}, false},
        {{203, 0, 114, 7}, true},    {{223, 255, 255, 255}, true}, {{224, 0, 0, 1}, false},
        {{255, 255, 255, 255}, false}, {{81, 2, 69, 160}, true},
    };
    for (const auto& [ip, expected] : cases) EXPECT_EQ(is_public_ipv4(ip), expected) << net::ip_text(ip);
}

}  // namespace
}  // namespace ombrafell_core::own::network
