// The one UDP socket of an engine process. QUIC and the sealed media datagrams share it:
// a receive thread reads every datagram and splits the traffic on bit 0x40 of the first
// byte. QUIC packets (fixed bit set) wait in a bounded queue that the QUIC endpoint drains;
// everything else goes straight to the owner's media handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>

#include "stream/error.hpp"

namespace ombrafell_stream::net::socket {

using Address = asio::ip::udp::endpoint;

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it stands for; any other
// address unchanged.
Address unmapped(const Address& address);

// The usual text form of an address: "0.0.0.0:47910" for IPv4, "[::1]:47910" for IPv6
// (RFC 5952 form, with "%scope" inside the brackets when the scope id is not 0).
std::string address_text(const Address& address);

// Called on the receive thread for every datagram that is not QUIC. The bytes live in the
// thread's reused buffer: copy what is kept.
using MediaHandler = std::function<void(std::span<const std::uint8_t> datagram, const Address& from)>;
// Wakes the QUIC side's pending receive. Called at most once per stored waker.
using Waker = std::function<void()>;

inline constexpr std::size_t receive_buffer_bytes = 2048;
inline constexpr std::size_t quic_queue_limit = 1024;
inline constexpr int kernel_buffer_bytes = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds read_timeout{200};

// How many datagrams of `size` bytes one segmented send takes: at most 64 segments, and
// at most 65,487 bytes in all (what fits in one IPv6 or IPv4 packet); at least 1.
std::size_t batch_limit(std::size_t size);

// Whether a datagram belongs to QUIC: non-empty and bit 0x40 of its first byte set.
inline bool is_quic(std::span<const std::uint8_t> datagram) {
    return !datagram.empty() && (datagram[0] & 0x40) != 0;
}

// Where a received QUIC datagram came from and how much of it was copied.
struct RecvMeta {
    Address from;
    std::size_t len = 0;
    std::size_t stride = 0;
};

// The pending QUIC datagrams, oldest first, and the waker of a reader waiting for more.
class QuicQueue {
public:
    explicit QuicQueue(std::size_t limit = quic_queue_limit) : limit_(limit) {}

    // Appends a copy of the datagram unless the queue is full (then the datagram is dropped).
    // Either way the stored waker, if any, is taken and woken. Returns whether it was kept.
    bool push(const Address& from, std::span<const std::uint8_t> bytes);

    // Takes up to min(buffers, metas) datagrams from the front, each copied into its buffer
    // (cut to the buffer's length). When the queue is empty, stores `waker` (releasing an
    // earlier one) and returns nothing.
    std::optional<std::size_t> poll(std::span<const std::span<std::uint8_t>> buffers, std::span<RecvMeta> metas,
                                     Waker waker);

    std::size_t size() const;

private:
    struct Entry {
        Address from;
        std::vector<std::uint8_t> bytes;
    };
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    Waker waker_;
};

class QuicSocket;

class SharedSocket : public std::enable_shared_from_this<SharedSocket> {
public:
    // Binds a UDP socket, sets 8 MiB kernel buffers and the 200 ms read timeout, and starts
    // the "udp-receive" thread, which owns the media handler until close.
    //
    // The IPv6 wildcard address ([::]) gives one socket for both families: IPv4 peers are
    // reached and heard as plain IPv4 addresses (never as ::ffff:a.b.c.d), so what the owner
    // sends to and what it receives from compare equal. Any IPv6 socket sends to an IPv4
    // address through its mapped form.
    static Result<std::shared_ptr<SharedSocket>> bind(const Address& address, MediaHandler handler);

    ~SharedSocket();
    SharedSocket(const SharedSocket&) = delete;
    SharedSocket& operator=(const SharedSocket&) = delete;

    // Sends one datagram; a failure is dropped silently.
    void send_media(std::span<const std::uint8_t> datagram, const Address& to);

    // Sends the datagrams laid end to end in `datagrams`, each `size` bytes (the last one may
    // be shorter), to one address, in order and in few system calls: with UDP segmentation
    // offload (one call per batch_limit datagrams) while the kernel takes it, else with
    // sendmmsg. The first refusal of the offload turns it off for this socket, quietly, and
    // the batch goes on without it. Like send_media it reports nothing: a datagram (or a
    // segmented call) that the system refuses is dropped and the rest go on.
    void send_media_batch(std::span<const std::uint8_t> datagrams, std::size_t size, const Address& to);
    // Whether batches still go with segmentation offload.
    bool segmentation() const { return segmentation_.load(std::memory_order_relaxed); }
    // Sends batches with sendmmsg from now on.
    void disable_segmentation() { segmentation_.store(false, std::memory_order_relaxed); }
    // The system's socket, for options that tests set.
    int native_handle() const { return fd_; }

    Result<Address> local_addr() const;

    // From now on the system hands this socket only datagrams from `peer` (its address and
    // port) and drops every other one before it is queued, so that nobody else's traffic
    // costs the receive thread or the kernel buffer anything. Sends to other addresses still
    // go, but their answers are not heard. It lasts as long as the socket (letting go of a
    // peer would cost a socket bound to port 0 its port); a later call hears another peer
    // instead. The change waits for the sends and the receive under way, and those that
    // follow see it made.
    Status hear_only(const Address& peer);

    // Wakes the receive thread and waits for it to end, so that neither the media handler nor
    // a stored QUIC waker runs after it returns; the handler is released by then. Called on the
    // receive thread itself (from the handler), it only asks the thread to end. Safe to call
    // more than once and from several threads. The owner must call it: the handler may hold
    // the socket. The system socket stays open (for sending) until the last holder lets go.
    void close();
    bool running() const { return running_.load(std::memory_order_acquire); }

    // A QUIC adapter over this socket.
    QuicSocket quic();

    // Number of QUIC datagrams waiting to be read.
    std::size_t queued_quic() const { return queue_.size(); }

private:
    std::atomic<bool> segmentation_{true};

    friend class QuicSocket;
    SharedSocket(int fd, int wake_fd, bool ipv6) : fd_(fd), wake_fd_(wake_fd), ipv6_(ipv6) {}
    void receive_loop(MediaHandler handler);
    // The address as the system call on this socket wants it.
    Address outgoing(const Address& to) const;

    int fd_;
    int wake_fd_;  // an eventfd that close() makes readable
    // Orders a change of the socket's peer with the socket's other uses: every send and
    // receive holds it shared, hear_only holds it alone.
    std::shared_mutex peer_mutex_;
    bool ipv6_;
    std::atomic<bool> running_{true};
    QuicQueue queue_;
    std::mutex join_mutex_;
    std::thread thread_;
};

// The write poller handed to the QUIC side: the socket is always writable.
class AlwaysWritable {
public:
    bool poll_writable() const { return true; }
    std::string debug_text() const { return "AlwaysWritable"; }
};

// What the QUIC endpoint sees of the shared socket.
class QuicSocket {
public:
    explicit QuicSocket(std::shared_ptr<SharedSocket> socket) : socket_(std::move(socket)) {}

    AlwaysWritable create_poller() const { return {}; }

    // One send-to on the shared socket. Would-block counts as sent (QUIC resends what is
    // lost); any other failure is returned.
    Status try_send(std::span<const std::uint8_t> datagram, const Address& to) const;

    // Takes queued datagrams, see QuicQueue::poll.
    std::optional<std::size_t> poll_recv(std::span<const std::span<std::uint8_t>> buffers, std::span<RecvMeta> metas,
                                         Waker waker) const {
        return socket_->queue_.poll(buffers, metas, std::move(waker));
    }

    Result<Address> local_addr() const { return socket_->local_addr(); }
    std::size_t max_transmit_segments() const { return 1; }
    std::size_t max_receive_segments() const { return 1; }
    bool may_fragment() const { return false; }
    std::string debug_text() const { return "QuicSocket"; }

    const std::shared_ptr<SharedSocket>& shared() const { return socket_; }

private:
    std::shared_ptr<SharedSocket> socket_;
};

}  // namespace ombrafell_stream::net::socket
