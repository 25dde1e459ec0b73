// Batches of media datagrams through the shared socket: with segmentation offload, with
// sendmmsg, and after the kernel refuses the offload, the peer gets the same datagrams in
// the same order.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "stream/net/socket.hpp"
#include "stream/tests/support/udp_peer.hpp"

namespace ombrafell_stream::net::socket {
namespace {

using namespace std::chrono_literals;
using ombrafell_test::UdpPeer;

enum class Mode { offload, messages, refused };

TEST(SharedSocketBatch, EveryPathDeliversTheDatagramsInOrder) {
    const struct {
        const char* what;
        Mode mode;
        std::size_t size, count, last;  // `count` datagrams of `size`, the last one `last` bytes
    } cases[] = {
        {"offload, two calls and a single rest", Mode::offload, 1085, 61, 1085},
        {"offload, shorter last datagram", Mode::offload, 1085, 45, 300},
        {"offload, 64 segments a call", Mode::offload, 64, 130, 64},
        {"one datagram", Mode::offload, 1085, 1, 1085},
        {"messages", Mode::messages, 1085, 61, 500},
        {"refused offload", Mode::refused, 1085, 61, 1085},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UdpPeer peer(1 << 22);
        auto bound = SharedSocket::bind(ombrafell_test::loopback(0), [](std::span<const std::uint8_t>, const Address&) {});
        ASSERT_TRUE(bound.ok());
        auto socket = bound.take();
        if (c.mode == Mode::messages) socket->disable_segmentation();
        if (c.mode == Mode::refused) {
            // The kernel does not segment for a socket that sends without UDP checksums.
            const int one = 1;
            ASSERT_EQ(::setsockopt(socket->native_handle(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
        }

        std::vector<std::uint8_t> bytes;
        std::vector<std::vector<std::uint8_t>> expected;
        for (std::size_t i = 0; i < c.count; ++i) {
            std::vector<std::uint8_t> d(i + 1 == c.count ? c.last : c.size);
            for (std::size_t j = 0; j < d.size(); ++j) d[j] = static_cast<std::uint8_t>(i * 31 + j);
            bytes.insert(bytes.end(), d.begin(), d.end());
            expected.push_back(std::move(d));
        }
        socket->send_media_batch(bytes, c.size, peer.address());

        for (std::size_t i = 0; i < expected.size(); ++i) {
            auto got = peer.receive(30s);
            ASSERT_TRUE(got) << "datagram " << i;
            ASSERT_EQ(*got, expected[i]) << "datagram " << i;
        }
        EXPECT_FALSE(peer.receive(20ms));
        EXPECT_EQ(socket->segmentation(), c.mode == Mode::offload);
        socket->close();
    }
}

TEST(SharedSocketBatch, BatchLimitFitsOnePacket) {
    EXPECT_EQ(batch_limit(1085), 60u);
    EXPECT_EQ(batch_limit(64), 64u);
    EXPECT_EQ(batch_limit(65487), 1u);
    EXPECT_EQ(batch_limit(70000), 1u);
}

}  // namespace
}  // namespace ombrafell_stream::net::socket
