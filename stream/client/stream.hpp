// A running stream on the guest: what the guest's threads use to talk to the host once the
// host has accepted. Two background tasks on the client's run-time serve it:
//   - the control task writes the guest's control events to the host as framed JSON,
//     collects the host's events (rumble, ending) and records why the stream ended;
//   - the pad-copy task sends each new gamepad datagram twice more, 15 ms and 40 ms after
//     the first sending.
// Gamepad states never travel on the control stream: each goes at once as one sealed
// datagram.
//
// Every operation may be called from any thread and never waits on the network. Release
// every reference to a Stream before its Client goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "stream/net/channel.hpp"
#include "stream/net/control.hpp"
#include "stream/net/crypto.hpp"
#include "stream/net/endpoint.hpp"
#include "stream/net/pad_datagrams.hpp"
#include "stream/net/socket.hpp"

namespace ombrafell_stream::client {

struct OpenerSlot;

// The reason the guest gives when it ends a stream.
inline constexpr std::string_view stream_close_reason = "the guest closed the stream";

// How long a closing stream lets control events already handed over reach the host.
inline constexpr std::chrono::milliseconds close_drain_limit{250};

class Stream {
public:
    // A gamepad datagram handed to the pad-copy task: the pad, its input event (to tell a
    // change from a repeat), the sealed bytes and when they were first sent.
    struct PadCopy {
        std::uint8_t pad = 0;
        input::InputEvent event;
        net::pad_datagrams::SharedDatagram datagram;
        net::pad_datagrams::Instant sent_at;
    };

    // What an accepted stream is made of.
    struct Parts {
        net::control::StreamInfo info;
        net::socket::Address host_address;
        net::endpoint::Connection connection;
        net::endpoint::Stream control;
        net::crypto::Key to_host_key{};
        std::shared_ptr<net::socket::SharedSocket> socket;
        // The slot where the stream's opener was installed, and the installation's number:
        // the stream empties the slot when it ends unless a later stream has taken it.
        std::shared_ptr<OpenerSlot> opener_slot;
        std::uint64_t opener_installation = 0;
    };

    // Builds the stream and starts its two tasks on the run-time; the key bytes in `parts`
    // are wiped.
    static std::shared_ptr<Stream> start(asio::io_context& runtime, Parts&& parts);

    // Closes like `close`, wipes the media keys of this stream and lets both tasks end.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const net::control::StreamInfo& info() const { return info_; }
    const net::socket::Address& host_address() const { return host_address_; }

    // A pad input ("input" or "timed-input" carrying a "pad" event) goes at once as a
    // sealed gamepad datagram, then to the pad-copy task; every other event goes on the
    // control stream. Nothing is reported when the event cannot be delivered.
    void send(const net::control::GuestEvent& event);

    // One sealed clock ping carrying the guest's time (8 bytes, little-endian).
    void ping(std::uint64_t guest_time_us);

    // The oldest host event not yet taken; never waits. After the stream has ended the
    // events it had received are still returned, then nothing.
    std::optional<net::control::HostEvent> poll_event();

    // Why the stream ended, once it has; nothing while it runs.
    std::optional<std::string> ended() const;

    // Ends the stream: the control events already handed to `send` get up to 250 ms to be
    // written, then the connection is closed with code 0 and "the guest closed the stream".
    // Only the first call has an effect.
    void close();

    // State shared with the tasks (they never hold the Stream itself).
    struct Shared;

private:
    Stream(asio::io_context& runtime, Parts& parts);

    asio::io_context::executor_type executor_;
    net::control::StreamInfo info_;
    net::socket::Address host_address_;
    net::endpoint::Connection connection_;
    std::shared_ptr<net::socket::SharedSocket> socket_;
    net::crypto::Sealer sealer_;
    std::shared_ptr<OpenerSlot> opener_slot_;
    std::uint64_t opener_installation_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<net::channel::Channel<net::control::GuestEvent>> control_events_;
    std::shared_ptr<net::channel::Channel<net::control::HostEvent>> host_events_;
    std::shared_ptr<net::channel::Channel<PadCopy>> copies_;
    std::atomic<std::uint64_t> pad_sequence_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace ombrafell_stream::client
