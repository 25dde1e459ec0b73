#include "stream/client/stream.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <shared_mutex>
#include <span>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "stream/client/client.hpp"
#include "stream/log.hpp"
#include "stream/net/framing.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_stream::client {

struct Stream::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    // The control task has written every control event it was given before the queue
    // closed, or has ended.
    bool drained = false;
    std::optional<std::string> end_reason;

    void mark_drained() {
        {
            std::lock_guard guard(mutex);
            drained = true;
        }
        changed.notify_all();
    }
};

namespace {

constexpr const char* target = "ombrafell_stream::client::stream";

using net::control::GuestEvent;
using net::control::HostEvent;
using net::endpoint::CloseInfo;
using net::endpoint::Connection;
using GuestQueue = net::channel::Channel<GuestEvent>;
using HostQueue = net::channel::Channel<HostEvent>;
using CopyQueue = net::channel::Channel<Stream::PadCopy>;

// Why the stream ended: the host's own words when it closed the connection, the QUIC
// layer's description of any other end of the connection, else what ended the loop.
std::string end_reason(const Connection& connection, const std::optional<Error>& failure) {
    if (connection.is_closed()) {
        if (auto info = connection.close_info()) {
            if (info->kind == CloseInfo::Kind::application && info->by_peer) return utf8::repair(info->reason);
            return info->error().to_string();
        }
    }
    return failure ? failure->to_string() : std::string();
}

asio::awaitable<void> control_task(net::endpoint::Stream control, Connection connection,
                                   std::shared_ptr<GuestQueue> outgoing, std::shared_ptr<HostQueue> incoming,
                                   std::shared_ptr<Stream::Shared> shared) {
    using namespace asio::experimental::awaitable_operators;
    auto reader = net::control::receiver<HostEvent>(co_await asio::this_coro::executor, control);
    std::optional<Error> failure;
    bool outgoing_open = true;
    bool host_first = false;

    // One host event if one is ready; false when the loop must end.
    auto take_host_event = [&](bool& progressed) {
        if (auto item = reader.try_next()) {
            progressed = true;
            if (!*item) {
                failure = std::move(*item).error();
                return false;
            }
            incoming->push(std::move(**item));
            return true;
        }
        if (reader.closed()) {
            failure = Error("the host stopped sending");
            return false;
        }
        return true;
    };

    for (;;) {
        bool progressed = false;
        // Neither source goes first every time.
        host_first = !host_first;
        if (host_first && !take_host_event(progressed)) break;

        if (outgoing_open) {
            if (auto event = outgoing->try_pop()) {
                progressed = true;
                const std::string body = event->encode();
                auto written = co_await net::control::write_frame(
                    control, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
                if (!written) {
                    failure = std::move(written).error().context("sending a control event");
                    break;
                }
            } else if (outgoing->finished()) {
                // The stream is closing: everything it was given has been written.
                outgoing_open = false;
                shared->mark_drained();
            }
        }

        if (!host_first && !take_host_event(progressed)) break;
        if (progressed) continue;

        if (outgoing_open) {
            co_await (outgoing->wait() || reader.wait());
        } else {
            co_await reader.wait();
        }
    }

    std::string reason = end_reason(connection, failure);
    logging::debug(target, "the stream ended", {logging::field("reason", reason)});
    {
        std::lock_guard guard(shared->mutex);
        shared->end_reason = std::move(reason);
        shared->drained = true;
    }
    shared->changed.notify_all();
    // Later events have nowhere to go; the host events already taken stay for the guest.
    outgoing->drop();
    incoming->close();
}

asio::awaitable<void> pad_copy_task(net::socket::Address host, std::shared_ptr<CopyQueue> queue,
                                    std::shared_ptr<net::socket::SharedSocket> socket) {
    using namespace asio::experimental::awaitable_operators;
    using net::pad_datagrams::Clock;
    net::pad_datagrams::PadCopies copies;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        while (auto entry = queue->try_pop()) {
            copies.sent(entry->pad, entry->event, std::move(entry->datagram), entry->sent_at);
        }
        // The stream is gone: copies not yet sent are dropped.
        if (queue->finished() || queue->dropped()) break;

        const auto next = copies.next_due();
        if (next && *next <= Clock::now()) {
            for (const auto& datagram : copies.due(Clock::now())) socket->send_media(*datagram, host);
            continue;
        }
        if (next) {
            timer.expires_at(*next);
            co_await (queue->wait() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        } else {
            co_await queue->wait();
        }
    }
}

}  // namespace

Stream::Stream(asio::io_context& runtime, Parts& parts)
    : executor_(runtime.get_executor()),
      info_(std::move(parts.info)),
      host_address_(parts.host_address),
      connection_(parts.connection),
      socket_(std::move(parts.socket)),
      sealer_(parts.to_host_key),
      opener_slot_(std::move(parts.opener_slot)),
      opener_installation_(parts.opener_installation),
      shared_(std::make_shared<Shared>()),
      control_events_(GuestQueue::make()),
      host_events_(HostQueue::make()),
      copies_(CopyQueue::make()) {
    sodium_memzero(parts.to_host_key.data(), parts.to_host_key.size());
}

std::shared_ptr<Stream> Stream::start(asio::io_context& runtime, Parts&& parts) {
    std::shared_ptr<Stream> stream(new Stream(runtime, parts));
    asio::co_spawn(runtime,
                   control_task(std::move(parts.control), parts.connection, stream->control_events_,
                                stream->host_events_, stream->shared_),
                   asio::detached);
    asio::co_spawn(runtime, pad_copy_task(stream->host_address_, stream->copies_, stream->socket_), asio::detached);
    return stream;
}

Stream::~Stream() {
    close();
    copies_->close();
    host_events_->drop();
    // No media key of this stream outlives it: the sealer wipes its own, and the opener
    // goes unless a later stream has installed its own.
    if (opener_slot_) {
        std::unique_lock guard(opener_slot_->mutex);
        if (opener_slot_->installation == opener_installation_) opener_slot_->opener.reset();
    }
}

void Stream::send(const GuestEvent& event) {
    const input::InputEvent* inner = event.input_event();
    const auto* pad = inner ? std::get_if<input::PadEvent>(inner) : nullptr;
    if (pad == nullptr) {
        control_events_->push(event);
        return;
    }
    const std::uint64_t seq = pad_sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
    const net::control::PadDatagram datagram{seq, event};
    const std::string body = datagram.encode();
    auto sealed = std::make_shared<const net::crypto::Bytes>(sealer_.seal(
        net::crypto::Kind::Pad, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
    const auto now = net::pad_datagrams::Clock::now();
    socket_->send_media(*sealed, host_address_);
    copies_->push(PadCopy{pad->pad, *inner, std::move(sealed), now});
}

void Stream::ping(std::uint64_t guest_time_us) {
    std::array<std::uint8_t, 8> payload{};
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(guest_time_us >> (8 * i));
    socket_->send_media(sealer_.seal(net::crypto::Kind::Ping, payload), host_address_);
}

std::optional<HostEvent> Stream::poll_event() { return host_events_->try_pop(); }

std::optional<std::string> Stream::ended() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->end_reason;
}

void Stream::close() {
    if (closed_.exchange(true)) return;
    // Events handed over from now on are dropped; the ones before get written first (a
    // key release left behind would stay held on the host). A caller on the run-time
    // itself cannot wait for that.
    control_events_->close();
    if (!executor_.running_in_this_thread()) {
        std::unique_lock guard(shared_->mutex);
        shared_->changed.wait_for(guard, close_drain_limit, [&] { return shared_->drained; });
    }
    connection_.close(0, stream_close_reason);
}

}  // namespace ombrafell_stream::client
