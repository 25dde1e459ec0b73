// The public face of the endpoint: Stream, Connection and Endpoint over the cores, the error
// that tells how a connection ended, and building an endpoint on the shared socket.
#include <limits>

#include <fmt/format.h>

#include "stream/net/endpoint/internal.hpp"

namespace ombrafell_stream::net::endpoint {

namespace {

// A category for QUIC transport codes, so that a std::error_code can carry the code; its message
// shows the value in hex.
class TransportErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "quic-transport"; }
    std::string message(int value) const override { return fmt::format("QUIC transport error 0x{:x}", value); }
};

}  // namespace

const std::error_category& transport_error_category() {
    // The single static instance gives every transport error_code the same category, which
    // comparisons between codes rely on.
    static const TransportErrorCategory category;
    return category;
}

Error CloseInfo::error() const {
    switch (kind) {
        case Kind::idle_timeout:
            return Error("the connection timed out");
        case Kind::handshake_timeout:
            return Error("the handshake timed out");
        case Kind::endpoint_closed:
            return Error("the endpoint was closed");
        case Kind::transport: {
            std::string text;
            // ngtcp2 reports a TLS alert n as NGTCP2_CRYPTO_ERROR + n, so subtracting the base
            // recovers the alert. gnutls may have no name for it, and the name is then left out.
            if (code >= NGTCP2_CRYPTO_ERROR && code < NGTCP2_CRYPTO_ERROR + 0x100) {
                const auto alert = static_cast<unsigned>(code - NGTCP2_CRYPTO_ERROR);
                const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
                text = fmt::format("the TLS handshake failed (alert {}{}{})", alert, name ? ", " : "", name ? name : "");
            } else {
                text = fmt::format("QUIC transport error 0x{:x}", code);
            }
            if (!reason.empty()) text += ": " + reason;
            // Codes above INT_MAX are clamped to INT_MAX in the error_code; the text keeps the
            // full value.
            const auto value = static_cast<int>(std::min<std::uint64_t>(code, std::numeric_limits<int>::max()));
            return Error(text, std::error_code(value, transport_error_category()))
                .context(by_peer ? "the peer ended the connection" : "the connection failed");
        }
        // Application closes and any other kind are told apart only by who closed.
        case Kind::application:
        default:
            if (by_peer) {
                return Error(reason.empty() ? fmt::format("the peer closed the connection (code {})", code)
                                            : fmt::format("the peer closed the connection (code {}): {}", code, reason));
            }
            return Error(reason.empty() ? fmt::format("the connection was closed (code {})", code)
                                        : fmt::format("the connection was closed (code {}): {}", code, reason));
    }
}

// ---- Public handles

std::int64_t Stream::id() const { return handle_->stream->id; }

void Stream::finish() {
    auto c = handle_->conn->core;
    auto s = handle_->stream;
    // The core is touched only on its strand and under its mutex, so the request is posted; the
    // FIN goes out with the next write.
    asio::post(c->strand, [c, s] {
        std::lock_guard lock(c->mutex);
        // A repeated finish, a failed stream or a dead connection makes this do nothing.
        if (s->fin_requested || s->write_error || c->dead()) return;
        s->fin_requested = true;
        c->queue_send(s);
        c->after_io();
    });
}

void Stream::reset(std::uint64_t code) {
    auto c = handle_->conn->core;
    auto s = handle_->stream;
    asio::post(c->strand, [c, s, code] {
        std::lock_guard lock(c->mutex);
        if (c->conn == nullptr || c->dead() || s->closed) return;
        // The write side is shut with the code. The recorded error fails pending writes in
        // service, and the kept bytes are dropped because they will not be resent.
        ngtcp2_conn_shutdown_stream_write(c->conn, s->id, code);
        if (!s->write_error) s->write_error = Error(fmt::format("the stream was reset (code {})", code));
        s->unacked.clear();
        c->touched.insert(s);
        c->after_io();
    });
}

void Stream::stop_sending(std::uint64_t code) {
    auto c = handle_->conn->core;
    auto s = handle_->stream;
    asio::post(c->strand, [c, s, code] {
        std::lock_guard lock(c->mutex);
        if (c->conn == nullptr || c->dead() || s->closed) return;
        ngtcp2_conn_shutdown_stream_read(c->conn, s->id, code);
        s->read_stopped = true;
        // The dropped bytes still return their credit to the connection window.
        const std::size_t dropped = s->discard_received();
        if (dropped > 0) ngtcp2_conn_extend_max_offset(c->conn, dropped);
        // A pending read then fails as reset, with this side's code, unless the stream's end
        // already arrived.
        if (!s->reset_code && !s->fin_received) s->reset_code = code;
        c->touched.insert(s);
        c->after_io();
    });
}

SessionId Connection::id() const { return handle_->core->id; }
const Address& Connection::remote_address() const { return handle_->core->remote; }

void Connection::admit() {
    const auto& c = *handle_->core;
    // Only incoming connections wait to be admitted; on a client this does nothing.
    if (!c.server) return;
    if (auto e = c.ep.lock()) e->admit(c);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    auto c = handle_->core;
    // The reason is copied into a string because the view may not outlive the posted task.
    asio::post(c->strand, [c, code, reason = std::string(reason)] {
        std::lock_guard lock(c->mutex);
        c->close_app(code, reason);
    });
}

bool Connection::is_closed() const {
    // Synchronous getters take only the mutex, not the strand.
    std::lock_guard lock(handle_->core->mutex);
    return handle_->core->dead();
}

std::optional<CloseInfo> Connection::close_info() const {
    std::lock_guard lock(handle_->core->mutex);
    return handle_->core->close_info;
}

Result<std::vector<std::uint8_t>> Connection::export_keying_material(std::string_view label,
                                                                     std::size_t length) const {
    auto& c = *handle_->core;
    std::lock_guard lock(c.mutex);
    // Keys exist only after the handshake and while the TLS session is held; keep_only_close frees
    // it.
    if (c.tls == nullptr || !c.handshake_completed) return Error("the TLS session is not established");
    return tls::export_keying_material(c.tls, label, length);
}

tls::PeerIdentity Connection::peer_identity() const {
    std::lock_guard lock(handle_->core->mutex);
    return handle_->core->peer;
}

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
    if (this != &other) {
        // The endpoint held before is released, closing its connections, before this one takes the
        // other's core.
        if (core_) core_->release();
        core_ = std::move(other.core_);
    }
    return *this;
}

Endpoint::~Endpoint() {
    // A moved-from endpoint holds no core and releases nothing.
    if (core_) core_->release();
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
    if (core_) core_->close_all(code, std::string(reason));
}

Result<Address> Endpoint::local_addr() const { return core_->env->sock.local_addr(); }

Stats Endpoint::stats() const {
    // Each counter is loaded on its own, so the result is not one consistent snapshot.
    const auto& s = core_->env->stats;
    Stats out;
    out.datagrams_sent = s.datagrams_sent.load();
    out.datagrams_received = s.datagrams_received.load();
    out.sent_without_fixed_bit = s.sent_without_fixed_bit.load();
    out.largest_datagram_sent = s.largest_datagram_sent.load();
    out.dropped_unknown = s.dropped_unknown.load();
    out.dropped_busy = s.dropped_busy.load();
    out.refused_new = s.refused_new.load();
    out.retries_sent = s.retries_sent.load();
    out.handshakes_replaced = s.handshakes_replaced.load();
    out.connections_replaced = s.connections_replaced.load();
    out.handshakes_failed = s.handshakes_failed.load();
    out.connections_accepted = s.connections_accepted.load();
    std::vector<std::shared_ptr<detail::ConnCore>> live;
    {
        std::lock_guard lock(core_->routes_mutex);
        // The set is copied under routes_mutex, and each connection is locked only after that lock
        // is released.
        live.assign(core_->live.begin(), core_->live.end());
        out.largest_live_connections = core_->largest_live;
    }
    out.live_connections = live.size();
    for (const auto& c : live) {
        std::lock_guard lock(c->mutex);  // never taken inside the routes' lock
        // live also holds closing connections, so open_connections counts only those not yet dead.
        if (!c->dead()) ++out.open_connections;
    }
    return out;
}

Result<Endpoint> endpoint(asio::any_io_executor executor, std::shared_ptr<socket::SharedSocket> socket,
                          const identity::Identity& identity, bool server, Options options) {
    // Failing to load the credentials or read the socket's address ends here, before any state is
    // built.
    auto credentials = tls::Credentials::load(identity, options.present_certificate);
    if (!credentials) return std::move(credentials).error();
    auto quic = socket->quic();
    auto local = quic.local_addr();
    if (!local) return std::move(local).error();
    auto env = std::make_shared<detail::EndpointShared>(executor, std::move(quic), *local, server, std::move(options),
                                                        credentials.take());
    auto core = std::make_shared<detail::EndpointCore>(std::move(env));
    // start sets up the socket's wake-up and posts the first drain; the Endpoint then owns the
    // core.
    core->start();
    return Endpoint(std::move(core));
}

}  // namespace ombrafell_stream::net::endpoint
