// The record through which the host server and the media pipeline meet: every encoded
// packet goes out through `Fanout::send`, sealed once per streaming guest, and the
// server's decisions (bitrate, height, parity, frame skipping, stop, key frames) wait in
// atomic cells for the pipeline to read. It also carries the datagram handler of the
// shared socket: gamepad datagrams into the guest's queue, clock pings answered at once.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "stream/net/channel.hpp"
#include "stream/net/crypto.hpp"
#include "stream/net/socket.hpp"

namespace ombrafell_stream::server {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The server's locks. A standard mutex is never left unusable by a holder that failed
// while holding it, so taking one is all there is to it.
template <class Mutex>
std::unique_lock<Mutex> lock(Mutex& mutex) {
    return std::unique_lock<Mutex>(mutex);
}
inline std::unique_lock<std::shared_mutex> write(std::shared_mutex& mutex) {
    return std::unique_lock<std::shared_mutex>(mutex);
}
inline std::shared_lock<std::shared_mutex> read(std::shared_mutex& mutex) {
    return std::shared_lock<std::shared_mutex>(mutex);
}

// Microseconds from `start` to `now`: whole seconds × 1,000,000 + nanoseconds ÷ 1000;
// 0 when `now` is earlier, the largest u64 when the sum does not fit.
std::uint64_t micros_between(Instant start, Instant now);
// Whole milliseconds from `start` to `now`, with the same rules.
std::uint64_t millis_between(Instant start, Instant now);

// Whether two UDP addresses are the same: IPv4 address and port; IPv6 address, port, flow
// information and scope id.
bool same_address(const net::socket::Address& a, const net::socket::Address& b);

// A guest's queue of opened gamepad datagrams, filled from the socket's receive thread and
// emptied by the guest's session task. A sender never runs the session's code: a waiting
// wait is completed by posting to the waiter's own executor (the session's strand).
class PadChannel : public net::channel::Channel<Bytes> {
public:
    // More waiting datagrams than this and new ones are dropped. A guest repeats its pad
    // states, so nothing lasting is lost, and a flood cannot grow the queue without end.
    static constexpr std::size_t limit = 1024;

    static std::shared_ptr<PadChannel> make() { return std::shared_ptr<PadChannel>(new PadChannel()); }

    // Queues a copy of the bytes. False once the channel is closed (the bytes are dropped);
    // true otherwise, also when a full queue dropped them.
    bool send(std::span<const std::uint8_t> bytes) { return push(Bytes(bytes.begin(), bytes.end())); }
    // The next datagram without waiting, if one is queued.
    std::optional<Bytes> try_receive() { return try_pop(); }
    // The next datagram, waiting for one; none once the channel is closed and empty.
    asio::awaitable<std::optional<Bytes>> receive() { return next(); }

private:
    PadChannel() : net::channel::Channel<Bytes>(limit) {}
};

// One streaming guest's media record: where its datagrams go, its gamepad queue, and its
// two media keys' sealing and opening sides.
struct SessionMedia {
    SessionMedia(net::socket::Address address, std::shared_ptr<PadChannel> pads, const net::crypto::MediaKeys& keys)
        : address(address), pads(std::move(pads)), sealer(keys.to_guest), opener(keys.to_host) {}

    net::socket::Address address;      // the guest's UDP address
    std::shared_ptr<PadChannel> pads;  // the sending end of the guest's gamepad queue
    net::crypto::Sealer sealer;        // to_guest: the only sealer of this guest
    net::crypto::Opener opener;        // to_host
};

using SessionList = std::vector<std::shared_ptr<SessionMedia>>;

class Fanout {
public:
    // Starts counting stream time at `start`, with the parity percentage given and the
    // other cells at their initial values (bitrate 0, height 0, key frame wanted, no
    // frame skipping, not stopped); no socket and no sessions.
    Fanout(Instant start, std::uint16_t parity_percent);
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;

    Instant start() const { return start_; }
    // Stream time of `now` in microseconds (packet capture times, pongs).
    std::uint64_t at_us(Instant now) const { return micros_between(start_, now); }
    // Stream time of `now` in whole milliseconds (the controls' clock).
    std::uint64_t at_ms(Instant now) const { return millis_between(start_, now); }

    // Fills the socket slot. Only the first call counts; it returns whether it did.
    bool set_socket(std::shared_ptr<net::socket::SharedSocket> socket);
    bool has_socket() const { return socket_ptr_.load(std::memory_order_acquire) != nullptr; }

    // Seals the payload once per streaming guest, under that guest's key and counter, and
    // sends each sealing to the guest. A byte that is not a media kind, a missing socket
    // or no guest sends nothing. Never fails: a failed send is not retried.
    void send(std::uint8_t kind, std::span<const std::uint8_t> payload);
    void send_video(std::span<const std::uint8_t> payload) { send(1, payload); }
    // The same for several payloads in order, such as one frame's video packets: for each
    // guest in turn, runs of payloads of one size are sealed into one buffer and handed to
    // the socket as one batch. Each guest gets the payloads in the order given, under
    // consecutive counters of its own.
    void send_batch(std::uint8_t kind, std::span<const Bytes> payloads);
    void send_audio(std::span<const std::uint8_t> payload) { send(2, payload); }

    // The datagram handler of the shared socket (the receive thread calls it for every
    // datagram that is not QUIC). Drops without a word whatever does not come from a
    // streaming guest's address, fails to open, or is of a kind a guest does not send.
    void receive(std::span<const std::uint8_t> datagram, const net::socket::Address& from);

    // The streaming guests, as a snapshot that later changes do not touch. Per-packet
    // readers take it without waiting for writers, and writers never wait for readers.
    std::shared_ptr<const SessionList> sessions() const { return sessions_.load(std::memory_order_acquire); }
    // Appends a guest's record at the end of the list.
    void add_session(std::shared_ptr<SessionMedia> session);
    // Removes that record (compared by identity); whether it was there.
    bool remove_session(const SessionMedia* session);

    // The cells. Loads and stores are atomic; writers that need the old value swap.
    std::uint32_t bitrate_kbps() const { return bitrate_kbps_.load(std::memory_order_relaxed); }
    std::uint32_t swap_bitrate_kbps(std::uint32_t v) { return bitrate_kbps_.exchange(v, std::memory_order_relaxed); }
    std::uint32_t height() const { return height_.load(std::memory_order_relaxed); }
    std::uint32_t swap_height(std::uint32_t v) { return height_.exchange(v, std::memory_order_relaxed); }
    std::uint16_t parity() const { return parity_.load(std::memory_order_relaxed); }
    void set_parity(std::uint16_t v) { parity_.store(v, std::memory_order_relaxed); }
    bool relief() const { return relief_.load(std::memory_order_relaxed); }
    bool swap_relief(bool v) { return relief_.exchange(v, std::memory_order_relaxed); }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    void set_stopped(bool v) { stopped_.store(v, std::memory_order_release); }
    // The key-frame request: set by the server, taken (read and cleared at once) by the
    // pipeline.
    void request_keyframe() { keyframe_.store(true, std::memory_order_release); }
    bool take_keyframe() { return keyframe_.exchange(false, std::memory_order_acq_rel); }
    bool keyframe_requested() const { return keyframe_.load(std::memory_order_acquire); }

private:
    const Instant start_;

    std::shared_ptr<net::socket::SharedSocket> socket_;               // written once, under socket_mutex_
    std::atomic<net::socket::SharedSocket*> socket_ptr_{nullptr};  // what senders read
    std::mutex socket_mutex_;

    std::atomic<std::shared_ptr<const SessionList>> sessions_;
    std::mutex sessions_writer_;  // one writer at a time copies and swaps the list

    std::atomic<std::uint32_t> bitrate_kbps_{0};
    std::atomic<std::uint32_t> height_{0};
    std::atomic<std::uint16_t> parity_;
    std::atomic<bool> keyframe_{true};
    std::atomic<bool> relief_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace ombrafell_stream::server
