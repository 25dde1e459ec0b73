/*
 * Tests the shared UDP socket, which hands each received datagram either to a QUIC queue or to a
 * media handler, along with its bounded queue, its shutdown, its sends, its source filter, its
 * size limit, its bind errors and its address formatting. A raw `Peer` socket sends the test
 * traffic. `MediaLog` records every handler call, and `drain` empties the QUIC queue through
 * `poll_recv`. Most tests send their datagrams and then one media marker from the same source.
 * Because the receive thread handles datagrams in arrival order, seeing the marker in the log
 * means every earlier datagram has already been classified.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stream/log.hpp"
#include "stream/net/socket.hpp"

namespace ombrafell_stream::net::socket {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel choose a free port when the address is bound.
Address loopback(std::uint16_t port = 0) { return Address(asio::ip::make_address("127.0.0.1"), port); }

// A plain UDP socket that plays the peer.
class Peer {
public:
    Peer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        const Address a = loopback();
        EXPECT_EQ(::bind(fd_, a.data(), static_cast<socklen_t>(a.size())), 0);
    }
    ~Peer() { ::close(fd_); }
    void send(const std::vector<std::uint8_t>& bytes, const Address& to) {
        // A short send fails the test, because every later comparison assumes the whole datagram
        // left intact.
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size())),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads the bound port back with getsockname and rebuilds a loopback address from it,
    // converting from network byte order.
    Address address() const {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        return loopback(ntohs(sa.sin_port));
    }

private:
    int fd_ = -1;
};

// Collects what the media handler receives.
struct MediaLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::vector<std::uint8_t>, Address>> got;

    MediaHandler handler() {
        // The lambda captures `this`, so a `MediaLog` must outlive every call the socket makes to
        // its handler. The tests declare the log before the socket for this reason. Each datagram
        // is copied under the mutex, and waiters are woken so that `wait_for` can rescan.
        return [this](std::span<const std::uint8_t> d, const Address& from) {
            std::lock_guard lock(mutex);
            got.emplace_back(std::vector<std::uint8_t>(d.begin(), d.end()), from);
            changed.notify_all();
        };
    }
    // Waits until a datagram whose bytes equal `marker` has arrived.
    bool wait_for(const std::vector<std::uint8_t>& marker, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        // The predicate scans the whole log again on every notification or spurious wakeup. It
        // returns false only when `limit` passes without a matching datagram.
        return changed.wait_for(lock, limit, [&] {
            for (auto& g : got)
                if (g.first == marker) return true;
            return false;
        });
    }
};

// A bind failure is reported along with the error text, so the test that calls this fails visibly.
std::shared_ptr<SharedSocket> bind_loopback(MediaLog& log) {
    auto s = SharedSocket::bind(loopback(), log.handler());
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return s.take();
}

// Empties the QUIC queue one datagram at a time. Each buffer is cut to the reported length, so the
// output holds exactly the received bytes.
std::vector<std::vector<std::uint8_t>> drain(SharedSocket& s, std::size_t buffer_len = 2048) {
    std::vector<std::vector<std::uint8_t>> out;
    auto q = s.quic();
    for (;;) {
        std::vector<std::uint8_t> buf(buffer_len);
        std::array<std::span<std::uint8_t>, 1> bufs{std::span<std::uint8_t>(buf)};
        std::array<RecvMeta, 1> metas{};
        // The no-op waker is enough because the loop never waits. An empty result means the queue
        // is empty and ends the loop.
        auto n = q.poll_recv(bufs, metas, [] {});
        if (!n) break;
        EXPECT_EQ(*n, 1u);
        buf.resize(metas[0].len);
        out.push_back(std::move(buf));
    }
    return out;
}

TEST(SharedSocket, SplitsTrafficOnTheFixedBit) {
    MediaLog log;
    auto s = bind_loopback(log);
    auto to = s->local_addr().take();
    Peer peer;

    // Every QUIC first byte has bit 0x40 set (for example 0xC3 or 0x40 itself). None of the media
    // first bytes has it, including 0x80 and 0x3F, which sit on either side of that bit.
    const std::vector<std::uint8_t> quic_firsts{0x41, 0x43, 0xC3, 0x40, 0xFF};
    const std::vector<std::uint8_t> media_firsts{0x01, 0x02, 0x03, 0x04, 0x05, 0x80, 0x3F, 0x00};
    for (auto b : quic_firsts) peer.send({b, 0xAA}, to);
    for (auto b : media_firsts) peer.send({b, 0xBB}, to);
    // An empty datagram has no first byte to test.
    peer.send({}, to);
    const std::vector<std::uint8_t> marker{0x02, 'e', 'n', 'd'};
    peer.send(marker, to);
    ASSERT_TRUE(log.wait_for(marker));

    auto quic = drain(*s);
    ASSERT_EQ(quic.size(), quic_firsts.size());
    // The QUIC datagrams come out in the order they were sent.
    for (std::size_t i = 0; i < quic.size(); ++i) EXPECT_EQ(quic[i], (std::vector<std::uint8_t>{quic_firsts[i], 0xAA}));

    std::lock_guard lock(log.mutex);
    // The two extra entries are the empty datagram and the marker.
    ASSERT_EQ(log.got.size(), media_firsts.size() + 2);
    for (std::size_t i = 0; i < media_firsts.size(); ++i) {
        EXPECT_EQ(log.got[i].first, (std::vector<std::uint8_t>{media_firsts[i], 0xBB}));
        EXPECT_EQ(log.got[i].second, peer.address());
    }
    EXPECT_TRUE(log.got[media_firsts.size()].first.empty()) << "an empty datagram goes to the media handler";
    s->close();
}

TEST(QuicQueue, WakesTheLatestWakerOnceAndTakesOldestFirst) {
    QuicQueue q(4);
    int woken = 0;
    std::array<std::uint8_t, 8> b{};
    std::array<std::span<std::uint8_t>, 1> bufs{std::span<std::uint8_t>(b)};
    std::array<RecvMeta, 1> metas{};
    // An empty queue stores the waker; a later waker replaces it.
    ASSERT_FALSE(q.poll(bufs, metas, [&] { woken += 100; }));
    ASSERT_FALSE(q.poll(bufs, metas, [&] { ++woken; }));
    const Address from = loopback(9);
    for (std::uint8_t i = 0; i < 5; ++i) {
        const std::array<std::uint8_t, 2> d{0x40, i};
        // Capacity 4 accepts i = 0 to 3. Push returns false for the fifth datagram, and the queue
        // keeps the older ones.
        EXPECT_EQ(q.push(from, d), i < 4) << "the fifth is dropped";
    }
    EXPECT_EQ(woken, 1);

    std::array<std::array<std::uint8_t, 8>, 3> many{};
    std::array<std::span<std::uint8_t>, 3> mbufs{std::span<std::uint8_t>(many[0]), std::span<std::uint8_t>(many[1]),
                                                  std::span<std::uint8_t>(many[2])};
    std::array<RecvMeta, 2> mmetas{};
    // Three buffers but only two meta slots, so at most two datagrams are taken in this call.
    auto n = q.poll(mbufs, mmetas, [] {});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u) << "min(buffers, slots)";
    // The second byte carries the push index, so 0 and then 1 shows that the oldest datagrams come
    // out first.
    EXPECT_EQ(many[0][1], 0);
    EXPECT_EQ(many[1][1], 1);
    EXPECT_EQ(mmetas[0].from, from);
    EXPECT_EQ(mmetas[0].len, 2u);
    // For a single unsegmented datagram, `stride` equals its length.
    EXPECT_EQ(mmetas[0].stride, 2u);
    // Four were queued and two were taken, which leaves two.
    EXPECT_EQ(q.size(), 2u);
}

TEST(QuicQueue, ADroppedDatagramStillWakesTheReader) {
    // With no room at all the reader's waker is stored and every datagram is dropped.
    QuicQueue q(0);
    std::array<std::uint8_t, 4> b{};
    std::array<std::span<std::uint8_t>, 1> bufs{std::span<std::uint8_t>(b)};
    std::array<RecvMeta, 1> metas{};
    int woken = 0;
    // Capacity 0 means any poll sees an empty queue and stores the waker.
    ASSERT_FALSE(q.poll(bufs, metas, [&] { ++woken; }));
    const std::array<std::uint8_t, 1> d{0x41};
    EXPECT_FALSE(q.push(loopback(9), d));
    // The push failed, yet the stored waker still ran once.
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(q.size(), 0u);
}

TEST(SharedSocket, The1025thQueuedDatagramIsDropped) {
    MediaLog log;
    auto s = bind_loopback(log);
    auto to = s->local_addr().take();
    Peer peer;
    // Register a waiting reader, then fill the queue in batches, each followed by a media
    // marker: the receive thread handles datagrams in order, so the marker proves the batch
    // went through.
    std::atomic<int> woken{0};
    {
        std::array<std::uint8_t, 1> b{};
        std::array<std::span<std::uint8_t>, 1> bufs{std::span<std::uint8_t>(b)};
        std::array<RecvMeta, 1> metas{};
        // The buffers only live inside this scope. The test needs nothing from this poll except
        // the waker it registers.
        ASSERT_FALSE(s->quic().poll_recv(bufs, metas, [&] { ++woken; }));
    }
    // 1100 datagrams go out in nine batches of at most 128, with indices 0 to 1099. Each batch
    // waits for its own media marker before the next is sent.
    for (int batch = 0; batch * 128 < 1100; ++batch) {
        for (int i = batch * 128; i < std::min(1100, (batch + 1) * 128); ++i) {
            // Bytes 1 and 2 hold the 16-bit index, for example i = 300 gives 0x01, 0x2C.
            peer.send({0x41, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, to);
        }
        const std::vector<std::uint8_t> marker{0x01, static_cast<std::uint8_t>(batch)};
        peer.send(marker, to);
        ASSERT_TRUE(log.wait_for(marker));
    }
    // More than a thousand pushes woke the reader only once, because the waker is used up by its
    // first wake.
    EXPECT_EQ(woken.load(), 1);
    // The socket's queue holds 1024 datagrams, so 76 of the 1100 were dropped.
    EXPECT_EQ(s->queued_quic(), 1024u);
    auto got = drain(*s);
    ASSERT_EQ(got.size(), 1024u);
    for (int i = 0; i < 1024; ++i) {
        // The index is rebuilt from two bytes, for example 0x01 << 8 | 0x2C = 300. Matching i for
        // every i from 0 to 1023 proves that the newest datagrams were the ones dropped.
        ASSERT_EQ(got[i][1] << 8 | got[i][2], i) << "oldest kept, newest dropped";
    }
    s->close();
}

TEST(SharedSocket, OneSlotTakesOneDatagramAndCutsToTheBuffer) {
    MediaLog log;
    auto s = bind_loopback(log);
    auto to = s->local_addr().take();
    Peer peer;
    // A 10-byte datagram is sent and later read into a 4-byte buffer.
    peer.send({0x41, 1, 2, 3, 4, 5, 6, 7, 8, 9}, to);
    peer.send({0x42, 9}, to);
    const std::vector<std::uint8_t> marker{0x01};
    peer.send(marker, to);
    ASSERT_TRUE(log.wait_for(marker));

    std::array<std::uint8_t, 4> b{};
    std::array<std::span<std::uint8_t>, 1> bufs{std::span<std::uint8_t>(b)};
    std::array<RecvMeta, 1> metas{};
    auto n = s->quic().poll_recv(bufs, metas, [] {});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    // `len` reports the bytes copied (4), not the 10 that arrived.
    EXPECT_EQ(metas[0].len, 4u);
    EXPECT_EQ(metas[0].from, peer.address());
    EXPECT_EQ(b, (std::array<std::uint8_t, 4>{0x41, 1, 2, 3}));
    // The 0x42 datagram remains, because a single meta slot takes exactly one datagram.
    EXPECT_EQ(s->queued_quic(), 1u);
    s->close();
}

TEST(SharedSocket, CloseEndsTheReceiveThreadBeforeReturning) {
    // The handler holds a copy of this pointer. Once the local is reset, the weak pointer expires
    // only when the socket drops the handler.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    auto s = SharedSocket::bind(loopback(), [token](std::span<const std::uint8_t>, const Address&) {});
    ASSERT_TRUE(s.ok());
    token.reset();
    std::weak_ptr<SharedSocket> socket_watch = *s;
    ASSERT_FALSE(watch.expired());
    // The sleep lets the receive thread block in its read, so the timing below measures how fast
    // close wakes it.
    std::this_thread::sleep_for(50ms);  // let the thread settle into its wait
    const auto start = std::chrono::steady_clock::now();
    (*s)->close();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(watch.expired()) << "the handler is released when close returns";
    // Overwriting the result drops the test's last reference to the socket. If the receive thread
    // still owned one, `socket_watch` would not expire.
    s = Error("released");
    EXPECT_TRUE(socket_watch.expired()) << "the thread holds no reference to the socket";
    // Woken at once rather than after the read timeout; generous for a loaded machine.
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(SharedSocket, CloseWaitsForTheHandlerAndNothingRunsAfterIt) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, release = false;
    std::atomic<int> calls{0};
    std::atomic<int> wakes{0};
    auto s = SharedSocket::bind(loopback(), [&](std::span<const std::uint8_t>, const Address&) {
                 ++calls;
                 std::unique_lock lock(mutex);
                 inside = true;
                 changed.notify_all();
                 // The handler blocks until the test sets `release`, which holds the receive
                 // thread inside a handler call.
                 changed.wait(lock, [&] { return release; });
             }).take();
    const auto to = s->local_addr().take();
    Peer peer;
    peer.send({0x01}, to);
    {
        std::unique_lock lock(mutex);
        // `inside` means the handler is running, so the close below overlaps a handler call.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside; }));
    }
    // A QUIC reader waiting for more: its waker must not run once close has returned.
    std::array<std::uint8_t, 16> b{};
    std::array<std::span<std::uint8_t>, 1> bufs{std::span<std::uint8_t>(b)};
    std::array<RecvMeta, 1> metas{};
    ASSERT_FALSE(s->quic().poll_recv(bufs, metas, [&] { ++wakes; }));
    peer.send({0x41, 1}, to);  // waits in the kernel behind the handler

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        s->close();
        closed = true;
    });
    // If close did not wait for the blocked handler, `closed` would already be true after this
    // pause.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed) << "close returned while the handler was still running";
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    closer.join();
    // The queued 0x41 datagram may or may not have been read before close stopped the thread.
    // Whatever count close left must not change afterwards.
    const int wakes_at_close = wakes;
    for (int i = 0; i < 5; ++i) {
        peer.send({0x02}, to);
        peer.send({0x41, 2}, to);
    }
    std::this_thread::sleep_for(50ms);
    // Only the first media datagram reached the handler. Every 0x02 was sent after close had
    // returned.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(wakes, wakes_at_close);
    s->close();  // a second close does nothing
}

TEST(SharedSocket, TheHandlerMayCloseItsOwnSocket) {
    std::promise<void> done;
    std::shared_ptr<SharedSocket> s;
    std::mutex mutex;
    auto bound = SharedSocket::bind(loopback(), [&](std::span<const std::uint8_t>, const Address&) {
        // The mutex makes the handler wait until `s` has been assigned below.
        std::lock_guard lock(mutex);
        // This close runs on the receive thread itself, and the test passes only if `done` is set
        // afterwards.
        s->close();
        done.set_value();
    });
    ASSERT_TRUE(bound.ok());
    {
        std::lock_guard lock(mutex);
        s = bound.take();
    }
    Peer peer;
    peer.send({0x01}, s->local_addr().take());
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    // This close from the test thread comes after the handler's own close.
    s->close();
    EXPECT_FALSE(s->running());
}

TEST(SharedSocket, SendsMediaAndSwallowsUnreachable) {
    logging::Capture capture;
    MediaLog log;
    auto s = bind_loopback(log);
    Peer peer;
    MediaLog peer_log;
    auto other = bind_loopback(peer_log);
    const std::vector<std::uint8_t> d{0x03, 1, 2, 3};
    // The datagram goes to a second `SharedSocket`, whose log records the sender's address.
    s->send_media(d, other->local_addr().take());
    ASSERT_TRUE(peer_log.wait_for(d));
    EXPECT_EQ(peer_log.got[0].second, s->local_addr().take());

    // A port where nobody listens: the ICMP reply is not an error anyone sees.
    Address dead;
    {
        Peer gone;
        // `gone` closes at the end of this scope, so `dead` names a loopback port with no socket
        // behind it.
        dead = gone.address();
    }
    for (int i = 0; i < 5; ++i) s->send_media(d, dead);
    // The pause gives the receive thread time to pick up any ICMP errors the five sends cause.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(capture.contains("UDP receive failed"));
    s->close();
    other->close();
}

TEST(SharedSocket, HearingOnePeerDropsEveryOtherSourceAndStillSendsAnywhere) {
    MediaLog log;
    auto s = bind_loopback(log);
    const Address port_before = s->local_addr().take();
    Peer peer;
    MediaLog stranger_log;
    auto stranger = bind_loopback(stranger_log);
    // Filtering to one source must not rebind: the port stays the same.
    ASSERT_TRUE(s->hear_only(peer.address()).ok());
    EXPECT_EQ(s->local_addr().take().port(), port_before.port());

    const Address to = s->local_addr().take();
    // The stranger sends one media datagram and one QUIC datagram, and both must be dropped.
    for (std::uint8_t b : {0x01, 0x41}) stranger->send_media(std::vector<std::uint8_t>{b, 0xEE}, to);
    const std::vector<std::uint8_t> quic{0x41, 0xAA};
    peer.send(quic, to);
    const std::vector<std::uint8_t> marker{0x02, 'e', 'n', 'd'};
    peer.send(marker, to);
    ASSERT_TRUE(log.wait_for(marker));
    {
        std::lock_guard lock(log.mutex);
        ASSERT_EQ(log.got.size(), 1u) << "only the peer's media reaches the handler";
        EXPECT_EQ(log.got[0].second, peer.address());
    }
    EXPECT_EQ(drain(*s), (std::vector<std::vector<std::uint8_t>>{quic})) << "only the peer's QUIC is queued";

    // Sending to anyone else still goes out from the same port.
    const std::vector<std::uint8_t> d{0x03, 1, 2, 3};
    s->send_media(d, stranger->local_addr().take());
    ASSERT_TRUE(stranger_log.wait_for(d));
    // The reply reaches the stranger from the original port, so the filter limits only receiving.
    EXPECT_EQ(stranger_log.got[0].second, port_before);
    s->close();
    stranger->close();
}

TEST(SharedSocket, OversizedDatagramsAreDroppedWithOneWarningASecond) {
    logging::Capture capture;
    MediaLog log;
    auto s = bind_loopback(log);
    auto to = s->local_addr().take();
    Peer peer;
    for (int i = 0; i < 5; ++i) {
        std::vector<std::uint8_t> big(3000, 0x00);
        // Odd i gives a QUIC first byte and even i a media one, so oversized datagrams are tested
        // on both paths.
        big[0] = i % 2 ? 0x41 : 0x01;
        peer.send(big, to);
    }
    // 2048 bytes is the largest size accepted, while the 3000-byte datagrams exceed it.
    std::vector<std::uint8_t> exact(2048, 0x07);
    exact[0] = 0x01;
    peer.send(exact, to);
    const std::vector<std::uint8_t> marker{0x01, 0xEE};
    peer.send(marker, to);
    ASSERT_TRUE(log.wait_for(marker));
    EXPECT_EQ(s->queued_quic(), 0u);
    {
        std::lock_guard lock(log.mutex);
        // The two entries are the 2048-byte datagram and the marker. None of the five 3000-byte
        // datagrams reached the handler.
        ASSERT_EQ(log.got.size(), 2u) << "a 2048-byte datagram still fits";
        EXPECT_EQ(log.got[0].first, exact);
    }
    auto warnings = capture.find("UDP datagram too large, dropped");
    // All five oversized datagrams arrive within the same second and produce a single warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("bytes"), "3000");
    EXPECT_FALSE(capture.contains("UDP receive failed"));
    s->close();
}

TEST(SharedSocket, BindingATakenPortNamesTheAddress) {
    MediaLog log;
    // Occupy a port on every interface, then bind it again.
    auto first = SharedSocket::bind(Address(asio::ip::udp::v4(), 0), log.handler());
    ASSERT_TRUE(first.ok());
    const auto port = (*first)->local_addr().take().port();
    auto handler_token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = handler_token;
    auto second = SharedSocket::bind(Address(asio::ip::udp::v4(), port),
                                     [handler_token](std::span<const std::uint8_t>, const Address&) {});
    // After this reset only the lambda handed to bind keeps the int alive. The check below shows
    // that a failed bind does not hold on to the handler.
    handler_token.reset();
    ASSERT_FALSE(second.ok());
    // The first link of the error chain names the address being bound, written in the
    // `address_text` format.
    EXPECT_EQ(second.error().chain().front(), "binding UDP 0.0.0.0:" + std::to_string(port));
    EXPECT_TRUE(second.error().is(std::errc::address_in_use)) << second.error().to_string();
    EXPECT_TRUE(watch.expired()) << "the media handler is released";
    (*first)->close();
}

TEST(SharedSocket, AddressText) {
    struct Case {
        const char* ip;
        std::uint16_t port;
        const char* text;
    };
    // IPv6 addresses are put in brackets and compressed. When two zero runs are equally long, the
    // first is compressed (`2001:db8::1:0:0:1`), and a single zero group is left as it is.
    const Case cases[] = {
        {"0.0.0.0", 47910, "0.0.0.0:47910"},
        {"192.168.1.20", 5, "192.168.1.20:5"},
        {"::1", 47910, "[::1]:47910"},
        {"::", 1, "[::]:1"},
        {"::2:3", 7, "[::2:3]:7"},
        {"2001:db8:0:0:1:0:0:1", 9, "[2001:db8::1:0:0:1]:9"},
        {"2001:db8:0:1:1:1:1:1", 9, "[2001:db8:0:1:1:1:1:1]:9"},
        {"::ffff:10.0.0.1", 9, "[::ffff:10.0.0.1]:9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address_text(Address(asio::ip::make_address(c.ip), c.port)), c.text) << c.ip;
    }
    auto scoped = asio::ip::make_address_v6("fe80::1");
    // A nonzero scope id is written after `%` inside the brackets.
    scoped.scope_id(3);
    EXPECT_EQ(address_text(Address(scoped, 80)), "[fe80::1%3]:80");
}

}  // namespace
}  // namespace ombrafell_stream::net::socket
