// The QUIC endpoint of the engine (QUIC version 1 on ngtcp2, TLS 1.3 on GnuTLS), written over
// the shared UDP socket. A host endpoint accepts connections; every endpoint can open them.
// Each connection runs on its own strand of the asynchronous run-time; its handles and its
// streams may be used from any thread or coroutine.
//
// Asynchronous operations take an Asio completion token (asio::use_awaitable, asio::use_future,
// a callback, ...), honour per-operation cancellation, and complete on the token's executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "stream/error.hpp"
#include "stream/net/completion.hpp"
#include "stream/net/identity.hpp"
#include "stream/net/socket.hpp"
#include "stream/net/tls.hpp"

namespace ombrafell_stream::net::endpoint {

using socket::Address;

// A connection's stable identifier: never reused within the process, so distinct among
// the connections that are alive at the same time.
using SessionId = std::uint64_t;

// Choices that differ from the protocol only in tests, and the endpoint's resource bounds.
struct Options {
    std::string alpn{tls::alpn_protocol};
    std::string server_name{tls::server_name};
    bool present_certificate = true;
    // Connections still in their handshake. Past it, a newcomer that has proved its address
    // takes the place of an incoming handshake that has not progressed (heard nothing from its
    // peer at the handshake level: a real handshake finishes within a few round trips), the
    // oldest of the source address holding the most such; when every one has progressed, the
    // newcomer is dropped.
    std::size_t max_handshakes = 64;
    // Above this many handshakes, a new connection must first prove its address: it is
    // answered with a Retry, and only its Initial that returns the Retry's token counts. A
    // newcomer that has not proved its address is answered the same way whenever a bound
    // below would turn it away.
    std::size_t retry_above = 16;
    // Handshakes from one source address (any port) at once that have not proved their
    // address; those that returned a Retry token count apart, below.
    std::size_t max_handshakes_per_source = 8;
    // Handshakes from one source address at once that have proved their address. Counted apart
    // from the unproved ones, which a sender that forges a guest's address can hold. A proved
    // newcomer past it takes the place of a handshake of its own address that has stalled (its
    // peer has answered at the handshake level and not finished), or else of the one that has
    // gone on longest past `give_way_after`; the one replaced ends without a word. When none
    // may, the newcomer is dropped. It takes no other address's place.
    std::size_t max_proved_handshakes_per_source = 8;
    // Established incoming connections from one source address that their owner has not
    // admitted yet (Connection::admit). A connection whose handshake finishes past it takes the
    // place of the connection of its own address that has waited longest past `give_way_after`,
    // which is closed with "the host is busy"; when none has waited that long, the newcomer is
    // closed so. When the connection table is full and no stalled handshake can give way, a
    // proved newcomer takes the place of the oldest such connection of the source holding the
    // most.
    std::size_t max_unadmitted_per_source = 8;
    // Longer than a guest takes to finish its handshake once it has proved its address, and to
    // say who it is once its handshake has finished, over a link fit to stream on (a round trip
    // well under this). At an address's bounds above, a proved handshake or a connection not yet
    // admitted that has waited this long (a stalled handshake at once) gives way to a newcomer
    // from the same address, so that whoever shares a guest's address (one NAT, or a forged
    // source) cannot shut the guest out by holding the address's share; a guest that keeps
    // within this time is never the one that gives way. Kept short: a sender that renews its own
    // faster than the bound per this time keeps every one of them too young to give way.
    std::chrono::milliseconds give_way_after{100};
    // A handshake that has not finished by then ends the connection.
    std::chrono::milliseconds handshake_timeout{3000};
    // Hand over established connections that the peer closed before they were accepted
    // (tests that check how a peer closed); otherwise such connections are dropped.
    bool deliver_closed = false;
    // Connections alive at once, handshakes and closing ones included. One that gives way to a
    // newcomer leaves the table before the newcomer comes in, keeping only what repeating its
    // close needs (its connection ids and its close packet) for at most a few seconds.
    std::size_t max_connections = 64;
    // Established connections waiting for accept; later ones are refused.
    std::size_t max_backlog = 16;
};

// How and why a connection ended.
struct CloseInfo {
    enum class Kind : std::uint8_t {
        application,        // CONNECTION_CLOSE with an application code and reason
        transport,          // CONNECTION_CLOSE with a transport error (TLS alerts included)
        idle_timeout,       // nothing heard for the idle timeout
        handshake_timeout,  // the handshake did not finish in time
        endpoint_closed,    // the endpoint went away before the handshake finished
    };
    Kind kind = Kind::application;
    bool by_peer = false;
    std::uint64_t code = 0;
    std::string reason;

    // The error that operations on the ended connection report. After a transport error its
    // cause is the transport code in `transport_error_category()`.
    Error error() const;
};

// The category of the QUIC transport error codes (TLS alerts are 0x100 plus the alert) that
// ended a connection. Codes beyond the range of int are kept as INT_MAX.
const std::error_category& transport_error_category();

// Counters of the endpoint's own traffic.
struct Stats {
    std::uint64_t datagrams_sent = 0;
    std::uint64_t datagrams_received = 0;
    std::uint64_t sent_without_fixed_bit = 0;  // first byte with bit 0x40 clear
    std::uint64_t largest_datagram_sent = 0;
    std::uint64_t dropped_unknown = 0;      // no connection and not a new one
    std::uint64_t dropped_busy = 0;         // a connection's queue was full
    std::uint64_t refused_new = 0;          // over the handshake or connection bounds
    std::uint64_t retries_sent = 0;         // address checks asked of new connections
    std::uint64_t handshakes_replaced = 0;  // stalled or slow handshakes that gave way to a newcomer
    std::uint64_t connections_replaced = 0;  // connections not yet admitted that gave way to a newcomer
    std::uint64_t handshakes_failed = 0;
    std::uint64_t connections_accepted = 0;
    std::uint64_t live_connections = 0;  // handshakes and closing ones included, not those that gave way
    std::uint64_t open_connections = 0;  // live ones that have not sent their close yet
    std::uint64_t largest_live_connections = 0;  // the most live ones there have been at once
};

namespace detail {
class EndpointCore;
class ConnCore;
struct StreamCore;
struct ConnHandle;
struct StreamHandle;
using net::detail::Completion;
}  // namespace detail

class Stream;
class Connection;

namespace detail {
void start_read(const std::shared_ptr<StreamHandle>& s, std::span<std::uint8_t> buffer,
                Completion<Status> exact, Completion<Result<std::size_t>> some, asio::cancellation_slot slot);
void start_write(const std::shared_ptr<StreamHandle>& s, std::span<const std::uint8_t> bytes, bool fin,
                 Completion<Status> done, asio::cancellation_slot slot);
void start_open(const std::shared_ptr<ConnHandle>& c, Completion<Result<Stream>> done, asio::cancellation_slot slot);
void start_accept_stream(const std::shared_ptr<ConnHandle>& c, Completion<Result<Stream>> done,
                         asio::cancellation_slot slot);
void start_wait_closed(const std::shared_ptr<ConnHandle>& c, Completion<CloseInfo> done, asio::cancellation_slot slot);
void start_accept(const std::shared_ptr<EndpointCore>& e, Completion<Result<Connection>> done,
                  asio::cancellation_slot slot);
void start_connect(const std::shared_ptr<EndpointCore>& e, const Address& to, Completion<Result<Connection>> done,
                   asio::cancellation_slot slot);
}  // namespace detail

// One bidirectional stream. Copies share the stream; when the last copy goes, an unfinished
// sending side is finished and an unfinished receiving side is stopped.
class Stream {
public:
    std::int64_t id() const;

    // Fills the whole buffer. Fails when the stream ends first ("the stream ended"), when the
    // peer resets it, or when the connection is lost. One read at a time per stream.
    template <class Token>
    auto async_read_exact(std::span<std::uint8_t> buffer, Token&& token) {
        return asio::async_initiate<Token, void(Status)>(
            [s = handle_, buffer](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_read(s, buffer, detail::Completion<Status>(std::move(handler)), {}, slot);
            },
            token);
    }
    // Reads at least one byte, or 0 at the end of the stream.
    template <class Token>
    auto async_read_some(std::span<std::uint8_t> buffer, Token&& token) {
        return asio::async_initiate<Token, void(Result<std::size_t>)>(
            [s = handle_, buffer](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_read(s, buffer, {}, detail::Completion<Result<std::size_t>>(std::move(handler)), slot);
            },
            token);
    }
    // Queues a copy of all the bytes; completes once every byte has gone out in a packet
    // (QUIC resends what is lost). Fails when the peer stopped reading or the connection is lost.
    template <class Token>
    auto async_write_all(std::span<const std::uint8_t> bytes, Token&& token) {
        return asio::async_initiate<Token, void(Status)>(
            [s = handle_, bytes](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_write(s, bytes, false, detail::Completion<Status>(std::move(handler)), slot);
            },
            token);
    }
    // Ends the sending side after what was written; completes like async_write_all.
    template <class Token>
    auto async_finish(Token&& token) {
        return asio::async_initiate<Token, void(Status)>(
            [s = handle_](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_write(s, {}, true, detail::Completion<Status>(std::move(handler)), slot);
            },
            token);
    }

    asio::awaitable<Status> read_exact(std::span<std::uint8_t> buffer) {
        return async_read_exact(buffer, asio::use_awaitable);
    }
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) {
        return async_read_some(buffer, asio::use_awaitable);
    }
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes) {
        return async_write_all(bytes, asio::use_awaitable);
    }

    // Ends the sending side without waiting.
    void finish();
    // Abandons the sending side: the peer's reads fail with the code.
    void reset(std::uint64_t code);
    // Asks the peer to stop sending; unread data is dropped.
    void stop_sending(std::uint64_t code);

private:
    friend class detail::ConnCore;
    explicit Stream(std::shared_ptr<detail::StreamHandle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<detail::StreamHandle> handle_;
};

// A QUIC connection whose handshake has finished. Copies share the connection; when the last
// copy (and the last of its streams) goes, the connection is closed with code 0 and no reason.
class Connection {
public:
    SessionId id() const;
    const Address& remote_address() const;

    template <class Token>
    auto async_open_bi(Token&& token) {
        return asio::async_initiate<Token, void(Result<Stream>)>(
            [c = handle_](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_open(c, detail::Completion<Result<Stream>>(std::move(handler)), slot);
            },
            token);
    }
    // The next bidirectional stream that the peer opens.
    template <class Token>
    auto async_accept_bi(Token&& token) {
        return asio::async_initiate<Token, void(Result<Stream>)>(
            [c = handle_](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_accept_stream(c, detail::Completion<Result<Stream>>(std::move(handler)), slot);
            },
            token);
    }
    // Completes when the connection has ended, with how it ended.
    template <class Token>
    auto async_wait_closed(Token&& token) {
        return asio::async_initiate<Token, void(CloseInfo)>(
            [c = handle_](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_wait_closed(c, detail::Completion<CloseInfo>(std::move(handler)), slot);
            },
            token);
    }
    asio::awaitable<Result<Stream>> open_bi() { return async_open_bi(asio::use_awaitable); }
    asio::awaitable<Result<Stream>> accept_bi() { return async_accept_bi(asio::use_awaitable); }

    // The owner has taken in this incoming connection (its peer said who it is and what it
    // wants): it no longer counts against its source address among the connections not yet
    // admitted, and never gives way to a newcomer. Does nothing on a connection this side opened.
    void admit();
    // Closes with an application error code and reason (at most 1024 bytes are sent).
    void close(std::uint64_t code, std::string_view reason);
    // A look that does not wait: whether the connection has ended or is ending.
    bool is_closed() const;
    std::optional<CloseInfo> close_info() const;

    // TLS keying-material exporter (empty context); fails without an established session.
    Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label, std::size_t length) const;
    tls::PeerIdentity peer_identity() const;

private:
    friend class detail::ConnCore;
    friend class detail::EndpointCore;
    explicit Connection(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<detail::ConnHandle> handle_;
};

class Endpoint {
public:
    Endpoint(Endpoint&&) noexcept = default;
    Endpoint& operator=(Endpoint&& other) noexcept;
    // Closes the endpoint (code 0, no reason) unless it was closed already. From then on the
    // socket's receive thread no longer reaches the run-time through this endpoint, so the
    // run-time may end before the socket is closed.
    ~Endpoint();

    // The next established incoming connection. Fails on an endpoint that does not accept
    // connections and once the endpoint is closed.
    template <class Token>
    auto async_accept(Token&& token) {
        return asio::async_initiate<Token, void(Result<Connection>)>(
            [e = core_](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_accept(e, detail::Completion<Result<Connection>>(std::move(handler)), slot);
            },
            token);
    }
    // Opens a connection and completes once the server has confirmed the handshake (so a
    // refused client certificate fails here, not at the first read).
    template <class Token>
    auto async_connect(const Address& to, Token&& token) {
        return asio::async_initiate<Token, void(Result<Connection>)>(
            [e = core_, to](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_connect(e, to, detail::Completion<Result<Connection>>(std::move(handler)), slot);
            },
            token);
    }
    asio::awaitable<Result<Connection>> accept() { return async_accept(asio::use_awaitable); }
    asio::awaitable<Result<Connection>> connect(const Address& to) { return async_connect(to, asio::use_awaitable); }

    // Closes every connection with the code and reason and accepts no more.
    void close(std::uint64_t code, std::string_view reason);
    Result<Address> local_addr() const;
    Stats stats() const;

private:
    friend Result<Endpoint> endpoint(asio::any_io_executor, std::shared_ptr<socket::SharedSocket>,
                                     const identity::Identity&, bool, Options);
    explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::EndpointCore> core_;
};

// Builds the endpoint on the shared socket, running on `executor`. With `server` it accepts
// incoming connections; either way it can open connections. Fails with the context "loading
// this device's certificate" when the TLS library rejects the identity.
Result<Endpoint> endpoint(asio::any_io_executor executor, std::shared_ptr<socket::SharedSocket> socket,
                          const identity::Identity& identity, bool server, Options options = {});

}  // namespace ombrafell_stream::net::endpoint
