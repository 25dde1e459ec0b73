#include <gtest/gtest.h>

#include "core/net.hpp"
#include "core/tests/netns/support/namespace.hpp"
#include "stream/log.hpp"

namespace ombrafell_core::net {
namespace {

TEST(LocalAddressesOfThisMachine, AddedAddressesInTheSystemsOrder) {
    OMBRAFELL_REQUIRE_NAMESPACE();
    ASSERT_TRUE(ombrafell_test::ip_command({"addr", "add", "10.9.9.9/8", "dev", "lo"}));
    ASSERT_TRUE(ombrafell_test::ip_command({"addr", "add", "192.168.50.7/24", "dev", "lo"}));

    ombrafell_stream::logging::Capture capture;
    auto listed = guest_reachable_addresses();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    // Both are lan by prefix, and they appear in the order they were added.
    const std::vector<LocalAddress> expected = {
        {Ipv4{10, 9, 9, 9}, AddressKind::lan, "lo"},
        {Ipv4{192, 168, 50, 7}, AddressKind::lan, "lo"},
    };
    EXPECT_EQ(*listed, expected);
    // 127.0.0.1 is dropped without a word; only the namespace's ::1 (when IPv6 is on) is logged.
    for (const auto& line : capture.find("address not offered to guests")) EXPECT_EQ(line.field("ip"), "::1");
}

}  // namespace
}  // namespace ombrafell_core::net
