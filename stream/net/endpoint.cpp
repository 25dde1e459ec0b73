/*
 * A QUIC endpoint built on ngtcp2 and GnuTLS over a shared UDP socket, driven by asio strands. The
 * socket's receive thread rings a Wakeup, which posts drain onto the endpoint's strand. drain
 * reads datagrams in batches and routes each by its destination connection id to a connection's
 * inbox, or starts a new server connection after admission limits and an optional Retry. Each
 * ConnCore runs on its own strand under its own mutex: on_inbox and on_timer feed ngtcp2, the
 * callbacks record stream events, and after_io hands over the handshake, pairs waiters with
 * streams, services reads, writes packets and re-arms the timer. Public handles post their
 * operations onto that strand. A connection's mutex may be held while taking routes_mutex, never
 * the reverse.
 */
#include "stream/net/endpoint.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>

#include "stream/log.hpp"
#include "stream/net/tls_session.hpp"

namespace ombrafell_stream::net::endpoint {

namespace detail {
namespace {

// The log target for every debug and warning line of this file.
constexpr const char* target = "ombrafell_stream::net::endpoint";

// Short-header packets carry no id length, so route() decodes their destination id with this
// length. The ids this side picks for itself use it.
constexpr std::size_t cid_length = 16;
// Per-connection cap on queued datagrams: enqueue drops anything beyond it and counts it in
// dropped_busy.
constexpr std::size_t inbox_limit = 256;
// Flow-control windows bound what a peer can make this side buffer: a connection never holds
// more than connection_window bytes that nobody has read.
constexpr std::uint64_t stream_window = 512 * 1024;
constexpr std::uint64_t connection_window = 1024 * 1024;
// At most this many peer-opened bidirectional streams at once, because cb_stream_close raises the
// peer's limit by one for each of its streams that closes.
constexpr std::uint64_t max_bidi_streams = 8;
// The largest datagram this side receives (the shared socket's buffer) and sends.
constexpr std::uint64_t max_udp_payload_rx = socket::receive_buffer_bytes;
// Caps the packets ngtcp2 builds, the close packet and the Retry packet.
constexpr std::size_t max_udp_payload_tx = 1452;
// close_app truncates longer reasons to this many bytes before they reach the wire or CloseInfo.
constexpr std::size_t max_reason_bytes = 1024;
// The upper bound of the packet count in one write() call. Reaching it posts a continuation
// instead of looping on.
constexpr std::size_t max_packets_per_write = 64;
// How long a Retry token is taken back.
constexpr std::chrono::seconds retry_token_lifetime{10};

// Nanoseconds of the steady clock, the unit ngtcp2 timestamps use. arm_timer subtracts this from
// ngtcp2's expiry, so every timestamp given to the library must come from here.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Turns the millisecond options into the nanosecond durations ngtcp2 settings expect.
std::uint64_t nanos(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count());
}

Error cancelled_error() {
    return Error("the operation was cancelled", std::make_error_code(std::errc::operation_canceled));
}

// The single source of randomness for ids, secrets and ngtcp2's own rand callback.
void random_bytes(std::uint8_t* out, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, out, len); }

// Process-wide counters. Session ids start at 1, and op ids let each cancellation handler find
// exactly its own pending entry.
std::atomic<SessionId> next_session_id{1};
std::atomic<std::uint64_t> next_op_id{1};

// Raw id bytes used as a string key. routes, route_keys and forget all build keys this way, so
// lookups match byte for byte.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

// An owned copy of a received datagram: drain's buffers are reused by the next poll, so the bytes
// must be copied before queueing.
struct Datagram {
    Address from;
    std::vector<std::uint8_t> bytes;
};

// ---- Streams

struct StreamCore {
    // -1 only until the stream is registered; every StreamCore in a connection's map has its real
    // id.
    std::int64_t id = -1;

    // Receiving side: data in arrival order, not yet handed to a reader.
    std::deque<std::vector<std::uint8_t>> received;
    // buffered equals the bytes in received minus received_head. For example, chunks of 100 and 50
    // with 30 already read give buffered 120.
    std::size_t received_head = 0;  // bytes of received.front() already read
    std::size_t buffered = 0;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;  // the peer reset its sending side
    bool read_stopped = false;                // nobody reads any more
    struct ReadOp {
        std::uint64_t op = 0;
        std::span<std::uint8_t> buffer;
        std::size_t filled = 0;
        // service treats the read as exact when `exact` is set, needing the whole buffer;
        // otherwise `some` completes on any data.
        Completion<Status> exact;
        Completion<Result<std::size_t>> some;
    };
    // At most one read waits at a time: start_read refuses a second with an error.
    std::optional<ReadOp> read;

    // Sending side: bytes kept until acknowledged.
    std::deque<std::vector<std::uint8_t>> unacked;
    // Together with on_acked, the front chunk always begins at unacked_base; sent counts bytes
    // handed to ngtcp2 and total counts bytes queued by writes.
    std::uint64_t unacked_base = 0;  // stream offset of unacked.front()
    std::uint64_t acked = 0;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    std::optional<Error> write_error;
    struct WriteOp {
        std::uint64_t op = 0;
        // The stream's total just after this write's bytes were appended. The write completes once
        // sent reaches it, and its FIN is out if it asked for one.
        std::uint64_t end = 0;
        bool fin = false;
        Completion<Status> done;
    };
    std::deque<WriteOp> writes;
    // Keeps a stream in send_queue at most once.
    bool in_send_queue = false;
    bool closed = false;  // the library has let go of the stream

    // True while queued bytes remain unsent or a requested FIN is not yet out, unless the write
    // side has already failed.
    bool wants_to_send() const { return !write_error && (sent < total || (fin_requested && !fin_sent)); }

    // The unsent bytes as vectors, in order.
    std::size_t unsent_vectors(ngtcp2_vec* vecs, std::size_t max) const {
        std::size_t n = 0;
        std::uint64_t offset = unacked_base;
        for (const auto& chunk : unacked) {
            const std::uint64_t end = offset + chunk.size();
            if (end > sent && n < max) {
                const std::size_t skip = sent > offset ? static_cast<std::size_t>(sent - offset) : 0;
                vecs[n].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
                vecs[n].len = chunk.size() - skip;
                ++n;
            }
            offset = end;
        }
        return n;
    }
    // Only whole chunks are dropped, so a partly acknowledged chunk stays and unacked_base remains
    // the offset of the front. max keeps acked from moving back.
    void on_acked(std::uint64_t up_to) {
        acked = std::max(acked, up_to);
        while (!unacked.empty() && unacked_base + unacked.front().size() <= acked) {
            unacked_base += unacked.front().size();
            unacked.pop_front();
        }
    }
    // Takes up to `max` buffered bytes into `out`.
    std::size_t take(std::uint8_t* out, std::size_t max) {
        std::size_t n = 0;
        while (n < max && !received.empty()) {
            auto& front = received.front();
            const std::size_t k = std::min(max - n, front.size() - received_head);
            std::memcpy(out + n, front.data() + received_head, k);
            n += k;
            received_head += k;
            if (received_head == front.size()) {
                received.pop_front();
                received_head = 0;
            }
        }
        buffered -= n;
        return n;
    }
    // Returns the number of bytes thrown away so the caller can give that much connection credit
    // back to the peer.
    std::size_t discard_received() {
        const std::size_t n = buffered;
        received.clear();
        received_head = 0;
        buffered = 0;
        return n;
    }
};

// The user-side owner of a connection: every Connection and Stream holds it, and its destructor
// closes the connection once the last of them is gone.
struct ConnHandle {
    std::shared_ptr<ConnCore> core;
    ~ConnHandle();
};

struct StreamHandle {
    std::shared_ptr<ConnHandle> conn;
    std::shared_ptr<StreamCore> stream;
    ~StreamHandle();
};

// ---- Endpoint state

// What connections need of their endpoint: the socket, settings and counters. It owns no
// connection, so connections can hold it without keeping each other alive.
struct EndpointShared {
    // Fresh random secrets for each endpoint, so reset tokens and Retry tokens made by any other
    // endpoint instance do not verify here.
    EndpointShared(asio::any_io_executor executor, socket::QuicSocket socket, Address local, bool server,
                   Options options, std::shared_ptr<tls::Credentials> credentials)
        : executor(std::move(executor)),
          sock(std::move(socket)),
          local(local),
          server(server),
          options(std::move(options)),
          credentials(std::move(credentials)) {
        random_bytes(reset_secret.data(), reset_secret.size());
        random_bytes(token_secret.data(), token_secret.size());
    }

    // The compare-exchange loop raises the maximum without a lock. A failed exchange reloads prev,
    // so the loop ends once the stored value is at least this size.
    void count_sent(std::span<const std::uint8_t> d) {
        stats.datagrams_sent.fetch_add(1, std::memory_order_relaxed);
        if (!socket::is_quic(d)) stats.sent_without_fixed_bit.fetch_add(1, std::memory_order_relaxed);
        std::uint64_t prev = stats.largest_datagram_sent.load(std::memory_order_relaxed);
        while (d.size() > prev && !stats.largest_datagram_sent.compare_exchange_weak(prev, d.size())) {
        }
    }

    asio::any_io_executor executor;
    socket::QuicSocket sock;
    Address local;
    const bool server;
    const Options options;
    std::shared_ptr<tls::Credentials> credentials;
    std::array<std::uint8_t, 32> reset_secret{};
    std::array<std::uint8_t, 32> token_secret{};  // keys the Retry tokens

    // Relaxed atomics, bumped from several strands and read by Endpoint::stats without any lock.
    struct Counters {
        std::atomic<std::uint64_t> datagrams_sent{0}, datagrams_received{0}, sent_without_fixed_bit{0},
            largest_datagram_sent{0}, dropped_unknown{0}, dropped_busy{0}, refused_new{0}, retries_sent{0},
            handshakes_failed{0}, connections_accepted{0};
    } stats;
};

// How the socket's receive thread tells the endpoint that datagrams wait. The thread only
// posts to the endpoint's strand, and the endpoint is looked up there, on a worker: the
// receive thread never holds the endpoint, so neither the endpoint (its connections, their
// timers) nor, through it, the socket is ever destroyed on that thread.
// Once silenced (when the endpoint's owner lets go of it, before the run-time ends), the
// receive thread touches the run-time no more.
class Wakeup {
public:
    // Holds the endpoint only weakly, so a pending ring never keeps it alive.
    Wakeup(asio::strand<asio::any_io_executor> strand, std::weak_ptr<EndpointCore> endpoint)
        : strand_(std::move(strand)), endpoint_(std::move(endpoint)) {}

    void ring();
    // Waits for a ring in progress; later rings do nothing.
    void silence() {
        std::lock_guard lock(mutex_);
        strand_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<asio::strand<asio::any_io_executor>> strand_;
    const std::weak_ptr<EndpointCore> endpoint_;
};

// The routing table and the accept queue. Connections reach it through a weak reference.
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    // Sixteen buffers of the socket's receive size, allocated once and reused by every drain.
    explicit EndpointCore(std::shared_ptr<EndpointShared> env)
        : env(std::move(env)), strand(asio::make_strand(this->env->executor)) {
        receive_buffers.resize(batch, std::vector<std::uint8_t>(socket::receive_buffer_bytes));
        metas.resize(batch);
    }

    // Needs the object to be owned by a shared_ptr already, for weak_from_this. It must run before
    // release(), which uses the wakeup it creates.
    void start() {
        wakeup = std::make_shared<Wakeup>(strand, weak_from_this());
        asio::post(strand, [self = shared_from_this()] { self->drain(); });
    }
    // The owner lets go: every connection is closed and the socket wakes the endpoint no more.
    void release() {
        // Connections are told to close before the wakeup is silenced, so datagrams can still be
        // routed while the close is posted.
        close_all(0, "");
        wakeup->silence();
    }

    // Replaces any connection already stored under the same key.
    void add_route(const std::string& key, const std::shared_ptr<ConnCore>& c) {
        std::lock_guard lock(routes_mutex);
        routes[key] = c;
    }
    void remove_route(const std::string& key) {
        std::lock_guard lock(routes_mutex);
        routes.erase(key);
    }
    void forget(const std::shared_ptr<ConnCore>& c, const std::vector<std::string>& keys, bool was_handshaking);
    void handshake_done(const ConnCore& c);
    // The key of a source address among the handshakes: its address without the port.
    static std::string source_key(const Address& from) { return from.address().to_string(); }
    void answer_with_retry(const ngtcp2_pkt_hd& hd, const Address& from);
    void uncount_source(const Address& from);  // under routes_mutex

    void drain();
    void route(std::span<const std::uint8_t> data, const Address& from);
    void deliver(std::shared_ptr<ConnCore> c);
    void close_all(std::uint64_t code, std::string reason);
    static Connection wrap(std::shared_ptr<ConnHandle> h) { return Connection(std::move(h)); }

    std::shared_ptr<EndpointShared> env;
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<Wakeup> wakeup;  // set by start()

    std::mutex routes_mutex;
    // Each connection has several keys: the id the client first chose, this side's own ids and
    // those added by cb_get_new_connection_id.
    std::unordered_map<std::string, std::shared_ptr<ConnCore>> routes;
    // Owns every connection until forget removes it, and its size is what max_connections limits.
    std::set<std::shared_ptr<ConnCore>> live;
    // Counts client connections too, as start_connect increments it, whereas handshakes_by_source
    // holds only incoming ones.
    std::size_t handshaking = 0;
    std::unordered_map<std::string, std::size_t> handshakes_by_source;  // incoming ones
    bool closed = false;  // under routes_mutex

    // On the strand.
    static constexpr std::size_t batch = 16;
    std::vector<std::vector<std::uint8_t>> receive_buffers;
    std::vector<socket::RecvMeta> metas;
    std::deque<std::shared_ptr<ConnCore>> backlog;
    struct AcceptOp {
        std::uint64_t op;
        Completion<Result<Connection>> done;
    };
    std::deque<AcceptOp> acceptors;
};

// ---- Connections

class ConnCore : public std::enable_shared_from_this<ConnCore> {
public:
    // closing means this side sent its close and repeats it; draining means the peer closed. Both
    // last three probe timeouts before closed.
    enum class State { handshaking, established, closing, draining, closed };

    // ref.user_data is the raw this pointer through which ngtcp2's crypto helpers reach conn. The
    // local address is copied into storage that every ngtcp2_path of this connection points at.
    ConnCore(const std::shared_ptr<EndpointCore>& ep, bool server, Address remote)
        : env(ep->env),
          ep(ep),
          strand(asio::make_strand(env->executor)),
          timer(strand),
          server(server),
          id(next_session_id.fetch_add(1)),
          remote(remote) {
        ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ConnCore*>(r->user_data)->conn; };
        ref.user_data = this;
        std::memcpy(&local_ss, env->local.data(), env->local.size());
        local_len = static_cast<socklen_t>(env->local.size());
    }
    // Runs when the last shared owner lets go, which covers posted handlers and timer waits.
    ~ConnCore() {
        if (conn) ngtcp2_conn_del(conn);
        if (tls) gnutls_deinit(tls);
    }

    // `retried`: the client's first destination id, when this Initial returned a Retry token.
    static Result<std::shared_ptr<ConnCore>> make_server(const std::shared_ptr<EndpointCore>& ep,
                                                         const ngtcp2_pkt_hd& hd, const Address& from,
                                                         const ngtcp2_cid* retried);
    static Result<std::shared_ptr<ConnCore>> make_client(const std::shared_ptr<EndpointCore>& ep, const Address& to);

    // From the endpoint's drain: queue a datagram for this connection.
    void enqueue(std::span<const std::uint8_t> data, const Address& from) {
        bool schedule = false;
        {
            std::lock_guard lock(inbox_mutex);
            if (inbox.size() >= inbox_limit) {
                env->stats.dropped_busy.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            inbox.push_back(Datagram{from, std::vector<std::uint8_t>(data.begin(), data.end())});
            if (!inbox_scheduled) schedule = inbox_scheduled = true;
        }
        if (schedule) asio::post(strand, [self = shared_from_this()] { self->on_inbox(); });
    }

    void on_inbox();
    void on_timer();
    void write();
    void arm_timer();
    void after_io();  // service streams and waiters, write, re-arm
    void service(StreamCore& s);
    void close_app(std::uint64_t code, std::string reason);
    void close_with(const ngtcp2_connection_close_error& ccerr, CloseInfo info);
    void fail_library(int liberr);
    void enter_draining();
    void finish(CloseInfo info);
    void fail_everything();
    void send_packet(std::span<const std::uint8_t> data, const ngtcp2_addr& to);
    // Returns null for ids never registered or already closed, and every callback then does
    // nothing.
    std::shared_ptr<StreamCore> stream(std::int64_t sid) {
        auto it = streams.find(sid);
        return it == streams.end() ? nullptr : it->second;
    }
    void queue_send(const std::shared_ptr<StreamCore>& s) {
        if (!s->in_send_queue && s->wants_to_send()) {
            s->in_send_queue = true;
            send_queue.push_back(s);
        }
    }
    // Handshaking and established are the only live states; every other state refuses new work.
    bool dead() const { return state == State::closing || state == State::draining || state == State::closed; }
    Error dead_error() const { return close_info ? close_info->error() : Error("the connection is closed"); }
    std::shared_ptr<ConnHandle> make_handle() {
        auto h = std::make_shared<ConnHandle>();
        h->core = shared_from_this();
        return h;
    }
    Stream make_stream(const std::shared_ptr<ConnHandle>& h, std::shared_ptr<StreamCore> s) {
        auto sh = std::make_shared<StreamHandle>();
        sh->conn = h;
        sh->stream = std::move(s);
        return Stream(std::move(sh));
    }
    // While any Connection or Stream from this core lives, the same ConnHandle is returned, so its
    // closing destructor runs once for all of them.
    std::shared_ptr<ConnHandle> current_handle() {
        auto h = handle.lock();
        if (!h) {
            h = make_handle();
            handle = h;
        }
        return h;
    }

    // ngtcp2 callbacks.
    static ngtcp2_callbacks callbacks(bool server);

    std::shared_ptr<EndpointShared> env;
    std::weak_ptr<EndpointCore> ep;
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    const bool server;
    const SessionId id;
    const Address remote;
    sockaddr_storage local_ss{};
    socklen_t local_len = 0;

    // Guards the library objects and the fields that the synchronous getters read.
    mutable std::mutex mutex;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    State state = State::handshaking;
    std::optional<CloseInfo> close_info;
    tls::PeerIdentity peer;
    bool handshake_completed = false;
    // Cleared once the endpoint's handshake counters have been decremented, either at handover or
    // in finish, so they drop only once.
    bool counted_handshake = true;  // still counted among the endpoint's handshakes

    // Separate from `mutex` because enqueue runs on the endpoint's strand while on_inbox may hold
    // `mutex`.
    std::mutex inbox_mutex;
    std::deque<Datagram> inbox;
    bool inbox_scheduled = false;

    // On the strand.
    std::vector<std::string> route_keys;
    // The close packet kept for resending while closing.
    std::vector<std::uint8_t> close_packet;
    std::uint64_t packets_since_close = 0;
    std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
    std::deque<std::shared_ptr<StreamCore>> send_queue;
    // Streams whose state changed since they were last serviced. after_io and the close paths
    // service and clear them.
    std::set<std::shared_ptr<StreamCore>> touched;
    std::deque<std::shared_ptr<StreamCore>> incoming;
    struct StreamOp {
        std::uint64_t op;
        Completion<Result<Stream>> done;
    };
    std::deque<StreamOp> stream_acceptors;
    std::deque<StreamOp> openers;
    struct CloseWaiter {
        std::uint64_t op;
        Completion<CloseInfo> done;
    };
    std::deque<CloseWaiter> close_waiters;
    Completion<Result<Connection>> connect_done;
    std::weak_ptr<ConnHandle> handle;
    // Set by the handshake callbacks, which run inside ngtcp2 calls. The handover itself waits
    // until after_io.
    bool handshake_confirmed_now = false;
    // Ensures at most one posted write continuation is pending.
    bool write_pending = false;
};

// ---- CloseInfo

}  // namespace detail

namespace {

// Maps transport codes to error_code values so callers can tell transport failures from other
// errors.
class TransportErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "quic-transport"; }
    std::string message(int value) const override { return fmt::format("QUIC transport error 0x{:x}", value); }
};

}  // namespace

const std::error_category& transport_error_category() {
    static const TransportErrorCategory category;
    return category;
}

// Codes from NGTCP2_CRYPTO_ERROR up to 0x100 past it carry a TLS alert: a code of
// NGTCP2_CRYPTO_ERROR + n is reported as alert n with GnuTLS's name for it.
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
            if (code >= NGTCP2_CRYPTO_ERROR && code < NGTCP2_CRYPTO_ERROR + 0x100) {
                const auto alert = static_cast<unsigned>(code - NGTCP2_CRYPTO_ERROR);
                const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
                text = fmt::format("the TLS handshake failed (alert {}{}{})", alert, name ? ", " : "", name ? name : "");
            } else {
                text = fmt::format("QUIC transport error 0x{:x}", code);
            }
            if (!reason.empty()) text += ": " + reason;
            // The 62-bit QUIC code is clamped to the largest int, which error_code can hold.
            const auto value = static_cast<int>(std::min<std::uint64_t>(code, std::numeric_limits<int>::max()));
            return Error(text, std::error_code(value, transport_error_category()))
                .context(by_peer ? "the peer ended the connection" : "the connection failed");
        }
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

namespace detail {

// The captured shared pointer keeps the core alive until the posted close runs. close_app does
// nothing if the connection is already dead.
ConnHandle::~ConnHandle() {
    // The last handle: close with code 0 and no reason.
    auto c = core;
    asio::post(c->strand, [c] {
        std::lock_guard lock(c->mutex);
        c->close_app(0, "");
    });
}

// Ends the stream gracefully: it finishes the write side after any queued data, stops reading
// unless the peer already ended or reset, and drops unread data.
StreamHandle::~StreamHandle() {
    auto c = conn->core;
    auto s = stream;
    asio::post(c->strand, [c, s] {
        std::lock_guard lock(c->mutex);
        if (c->conn == nullptr || c->dead()) return;
        if (!s->closed) {
            if (!s->fin_requested && !s->write_error) {
                s->fin_requested = true;
                c->queue_send(s);
            }
            if (!s->fin_received && !s->reset_code) {
                ngtcp2_conn_shutdown_stream_read(c->conn, s->id, 0);
            }
        }
        s->read_stopped = true;
        const std::size_t dropped = s->discard_received();
        // Returns connection-level credit only, for the bytes that will now never be read.
        if (dropped > 0) ngtcp2_conn_extend_max_offset(c->conn, dropped);
        c->after_io();
    });
}

// ---- ngtcp2 callbacks

namespace {

ConnCore* core_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

// Copies the data, because ngtcp2's buffer is only valid during the call. When nobody reads, both
// windows are reopened at once so discarded bytes never use up credit. A FIN is recorded even with
// zero length.
int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                        void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    auto s = c->stream(sid);
    if (!s) return 0;
    if (s->read_stopped) {
        // Nobody reads: give the credit straight back.
        ngtcp2_conn_extend_max_offset(c->conn, len);
        ngtcp2_conn_extend_max_stream_offset(c->conn, sid, len);
    } else if (len > 0) {
        s->received.emplace_back(data, data + len);
        s->buffered += len;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    c->touched.insert(s);
    return 0;
}

// offset + len is the end of the acknowledged range; on_acked frees whole chunks below it.
int cb_acked_stream_data_offset(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    if (auto s = c->stream(sid)) s->on_acked(offset + len);
    return 0;
}

// Registers a bidirectional stream opened by the peer and queues it for start_accept_stream;
// unidirectional ones are ignored, and the transport parameters allow none.
int cb_stream_open(ngtcp2_conn*, int64_t sid, void* user_data) {
    ConnCore* c = core_of(user_data);
    if (!ngtcp2_is_bidi_stream(sid)) return 0;
    auto s = std::make_shared<StreamCore>();
    s->id = sid;
    c->streams[sid] = s;
    c->incoming.push_back(s);
    return 0;
}

// A stream closing with no FIN or reset gets a reset code, the peer's when set and otherwise 0, so
// a waiting read fails. Unsent data becomes a write error. The map entry goes, but touched keeps
// the stream alive until serviced.
int cb_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t code, void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    auto s = c->stream(sid);
    if (s) {
        s->closed = true;
        if (!s->fin_received && !s->reset_code) {
            s->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
        }
        if (s->sent < s->total || (s->fin_requested && !s->fin_sent)) {
            if (!s->write_error) s->write_error = Error("the stream was closed before everything was sent");
        }
        c->touched.insert(s);
        c->streams.erase(sid);
    }
    // Each peer stream that closes gives the peer room for one more, keeping it at
    // max_bidi_streams at once.
    if (!ngtcp2_conn_is_local_stream(conn, sid) && ngtcp2_is_bidi_stream(sid)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    return 0;
}

int cb_stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    if (auto s = c->stream(sid)) {
        s->reset_code = code;
        c->touched.insert(s);
    }
    return 0;
}

// Write failures surface instead through writev_stream's STREAM_SHUT_WR and STREAM_NOT_FOUND
// errors in write().
int cb_stream_stop_sending(ngtcp2_conn*, int64_t, uint64_t, void*, void*) { return 0; }

// The peer raised this stream's window, so it may send again.
int cb_extend_max_stream_data(ngtcp2_conn*, int64_t sid, uint64_t, void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    if (auto s = c->stream(sid)) c->queue_send(s);
    return 0;
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void*) { return 0; }

// A negotiated ALPN that does not match fails the handshake with the no-application-protocol
// alert. Only the server counts completion as confirmation; the client waits for
// cb_handshake_confirmed.
int cb_handshake_completed(ngtcp2_conn*, void* user_data) {
    ConnCore* c = core_of(user_data);
    if (!tls::alpn_matches(c->tls, c->env->options.alpn)) {
        ngtcp2_conn_set_tls_alert(c->conn, GNUTLS_A_NO_APPLICATION_PROTOCOL);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->handshake_completed = true;
    c->peer = tls::read_peer_identity(c->tls);
    if (c->server) c->handshake_confirmed_now = true;
    return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user_data) {
    ConnCore* c = core_of(user_data);
    if (!c->server) c->handshake_confirmed_now = true;
    return 0;
}

void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// A random id of the requested length, its stateless reset token derived from the endpoint secret,
// and a route so packets sent to the new id reach this connection.
int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user_data) {
    ConnCore* c = core_of(user_data);
    std::uint8_t bytes[NGTCP2_MAX_CIDLEN];
    random_bytes(bytes, len);
    ngtcp2_cid_init(cid, bytes, len);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->env->reset_secret.data(), c->env->reset_secret.size(),
                                                     cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    const std::string key = cid_key(cid->data, cid->datalen);
    c->route_keys.push_back(key);
    if (auto e = c->ep.lock()) e->add_route(key, c->shared_from_this());
    return 0;
}

// Drops the route and this connection's own record of the key, so forget does not look for it
// later.
int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    ConnCore* c = core_of(user_data);
    const std::string key = cid_key(cid->data, cid->datalen);
    if (auto e = c->ep.lock()) e->remove_route(key);
    std::erase(c->route_keys, key);
    return 0;
}

}  // namespace

// Roles differ only in the Initial and Retry hooks; the rest are ngtcp2's crypto helpers and this
// file's stream and id callbacks.
ngtcp2_callbacks ConnCore::callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = cb_rand;
    cb.get_new_connection_id = cb_get_new_connection_id;
    cb.remove_connection_id = cb_remove_connection_id;
    cb.handshake_completed = cb_handshake_completed;
    cb.handshake_confirmed = cb_handshake_confirmed;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.acked_stream_data_offset = cb_acked_stream_data_offset;
    cb.stream_open = cb_stream_open;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.stream_stop_sending = cb_stream_stop_sending;
    cb.extend_max_stream_data = cb_extend_max_stream_data;
    cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
    return cb;
}

namespace {

// Shared by both roles: 512 KiB per stream, 1 MiB per connection, up to eight peer bidirectional
// streams, no unidirectional streams, and the idle timeout from tls::transport().
void base_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    const auto t = tls::transport();
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.max_tx_udp_payload_size = max_udp_payload_tx;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = stream_window;
    params.initial_max_stream_data_bidi_remote = stream_window;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = connection_window;
    params.initial_max_streams_bidi = max_bidi_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = nanos(t->max_idle_timeout);
    params.max_udp_payload_size = max_udp_payload_rx;
}

}  // namespace

Result<std::shared_ptr<ConnCore>> ConnCore::make_server(const std::shared_ptr<EndpointCore>& ep,
                                                        const ngtcp2_pkt_hd& hd, const Address& from,
                                                        const ngtcp2_cid* retried) {
    auto c = std::make_shared<ConnCore>(ep, true, from);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    base_settings(settings, params);
    settings.handshake_timeout = nanos(ep->env->options.handshake_timeout);
    // After a verified Retry, original_dcid is the id the client first chose, recovered from the
    // token, and retry_scid is hd.dcid, the id this side put in its Retry. Without a Retry the id
    // in the header is the original one.
    if (retried != nullptr) {
        settings.token = hd.token;
        params.original_dcid = *retried;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = hd.dcid;
    }
    // Lets the client recognise a stateless reset derived from this connection's scid.
    params.stateless_reset_token_present = 1;

    std::uint8_t scid_bytes[cid_length];
    random_bytes(scid_bytes, sizeof scid_bytes);
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, scid_bytes, sizeof scid_bytes);
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->env->reset_secret.data(),
                                                     ep->env->reset_secret.size(), &scid) != 0) {
        return Error("could not make a stateless reset token");
    }

    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local_ss), c->local_len},
                     {const_cast<ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size())},
                     nullptr};
    const ngtcp2_callbacks cb = callbacks(true);
    if (int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                                        nullptr, c.get());
        rv != 0) {
        return Error(ngtcp2_strerror(rv)).context("creating a QUIC connection");
    }
    tls::SessionSettings ts{true, ep->env->options.alpn, {}};
    auto session = tls::new_session(ts, *ep->env->credentials, &c->ref);
    if (!session) return std::move(session).error();
    c->tls = *session;
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    ngtcp2_conn_set_keep_alive_timeout(c->conn, nanos(tls::transport()->keep_alive_interval));

    // Routes both the id the client chose, which later Initials still carry, and this side's new
    // scid.
    c->route_keys.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
    c->route_keys.push_back(cid_key(scid.data, scid.datalen));
    return c;
}

Result<std::shared_ptr<ConnCore>> ConnCore::make_client(const std::shared_ptr<EndpointCore>& ep, const Address& to) {
    auto c = std::make_shared<ConnCore>(ep, false, to);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    base_settings(settings, params);

    std::uint8_t bytes[NGTCP2_MAX_CIDLEN];
    random_bytes(bytes, 18);
    ngtcp2_cid dcid;
    ngtcp2_cid_init(&dcid, bytes, 18);
    random_bytes(bytes, cid_length);
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, bytes, cid_length);

    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local_ss), c->local_len},
                     {const_cast<ngtcp2_sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size())},
                     nullptr};
    const ngtcp2_callbacks cb = callbacks(false);
    if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                        nullptr, c.get());
        rv != 0) {
        return Error(ngtcp2_strerror(rv)).context("creating a QUIC connection");
    }
    tls::SessionSettings ts{false, ep->env->options.alpn, ep->env->options.server_name};
    auto session = tls::new_session(ts, *ep->env->credentials, &c->ref);
    if (!session) return std::move(session).error();
    c->tls = *session;
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    ngtcp2_conn_set_keep_alive_timeout(c->conn, nanos(tls::transport()->keep_alive_interval));
    // Only this side's scid is routed: the server's packets are addressed to it.
    c->route_keys.push_back(cid_key(scid.data, scid.datalen));
    return c;
}

// ---- Connection I/O (on the strand, under the mutex)

void ConnCore::send_packet(std::span<const std::uint8_t> data, const ngtcp2_addr& to) {
    Address dest;
    std::memcpy(dest.data(), to.addr, std::min<std::size_t>(to.addrlen, dest.capacity()));
    dest.resize(to.addrlen);
    env->count_sent(data);
    if (auto st = env->sock.try_send(data, dest); !st) {
        logging::debug(target, "sending a QUIC packet failed", {logging::field("error", st.error().to_string())});
    }
}

// Swapping under inbox_mutex lets enqueue keep filling a fresh deque while this batch runs. Once
// the connection ends, the rest of the batch is dropped.
void ConnCore::on_inbox() {
    std::deque<Datagram> batch;
    {
        std::lock_guard lock(inbox_mutex);
        batch.swap(inbox);
        inbox_scheduled = false;
    }
    std::lock_guard lock(mutex);
    for (auto& d : batch) {
        if (state == State::closed || state == State::draining) break;
        if (state == State::closing) {
            // Answer the peer with our close again, less often as it insists.
            ++packets_since_close;
            // Replies only when the count is a power of two, i.e. to the 1st, 2nd, 4th, 8th, 16th…
            // datagram after closing.
            if (!close_packet.empty() && (packets_since_close & (packets_since_close - 1)) == 0) {
                ngtcp2_addr to{const_cast<ngtcp2_sockaddr*>(d.from.data()), static_cast<ngtcp2_socklen>(d.from.size())};
                send_packet(close_packet, to);
            }
            continue;
        }
        ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_ss), local_len},
                         {const_cast<ngtcp2_sockaddr*>(d.from.data()), static_cast<ngtcp2_socklen>(d.from.size())},
                         nullptr};
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, d.bytes.data(), d.bytes.size(), now_ts());
        if (rv != 0) {
            if (rv == NGTCP2_ERR_DRAINING) {
                enter_draining();
            } else if (rv == NGTCP2_ERR_DROP_CONN) {
                finish(CloseInfo{CloseInfo::Kind::transport, false, NGTCP2_INTERNAL_ERROR, "connection dropped"});
            } else {
                fail_library(rv);
            }
            // After any read error the rest of the batch is dropped.
            break;
        }
    }
    after_io();
}

// A timer that fires while closing or draining marks the end of the linger, whatever ngtcp2 would
// say.
void ConnCore::on_timer() {
    std::lock_guard lock(mutex);
    if (state == State::closing || state == State::draining) {
        finish(*close_info);
        return;
    }
    if (state == State::closed || conn == nullptr) return;
    const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        finish(CloseInfo{CloseInfo::Kind::idle_timeout, false, 0, {}});
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        finish(CloseInfo{CloseInfo::Kind::handshake_timeout, false, 0, {}});
        return;
    }
    if (rv != 0) {
        fail_library(rv);
        return;
    }
    after_io();
}

// While closing or draining the wait is three probe timeouts, or 300 ms if no conn exists.
// Otherwise it waits for ngtcp2's next expiry, and UINT64_MAX means nothing is scheduled. Arming
// again cancels the pending wait, and that wait's handler then sees an error and skips.
void ConnCore::arm_timer() {
    if (state == State::closed) return;
    if (state == State::closing || state == State::draining) {
        const auto pto = conn ? ngtcp2_conn_get_pto(conn) : 100 * NGTCP2_MILLISECONDS;
        timer.expires_after(std::chrono::nanoseconds(3 * pto));
    } else {
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
        if (expiry == UINT64_MAX) {
            timer.cancel();
            return;
        }
        const ngtcp2_tstamp now = now_ts();
        timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    }
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (!ec) self->on_timer();
    });
}

// Walks the send queue in order, giving one stream at a time to writev_stream until ngtcp2 has
// nothing more to send or the packet budget is spent.
void ConnCore::write() {
    if (conn == nullptr || dead()) return;
    const ngtcp2_tstamp ts = now_ts();
    std::uint8_t buf[socket::receive_buffer_bytes];
    const std::size_t limit = std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), sizeof buf);
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    // For example, a quantum of 14520 bytes with a 1452-byte limit gives 10 packets. A quantum
    // smaller than one packet still allows 1, and 64 is the ceiling.
    const std::size_t max_packets = std::clamp<std::size_t>(quantum / std::max<std::size_t>(limit, 1), 1,
                                                            max_packets_per_write);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::size_t packets = 0;
    std::size_t candidate = 0;
    std::vector<std::shared_ptr<StreamCore>> queue(send_queue.begin(), send_queue.end());

    for (;;) {
        StreamCore* s = nullptr;
        while (candidate < queue.size() && !queue[candidate]->wants_to_send()) ++candidate;
        if (candidate < queue.size()) s = queue[candidate].get();

        ngtcp2_vec vecs[16];
        std::size_t nvec = 0;
        bool fin = false;
        std::int64_t sid = -1;
        std::uint64_t offered = 0;
        if (s) {
            sid = s->id;
            nvec = s->unsent_vectors(vecs, 16);
            for (std::size_t i = 0; i < nvec; ++i) offered += vecs[i].len;
            // The FIN rides along only when the offered bytes reach the stream's total.
            fin = s->fin_requested && !s->fin_sent && s->sent + offered == s->total;
        }
        // With the MORE flag, ngtcp2 may answer WRITE_MORE to add frames from further streams to
        // the same packet.
        const uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        ngtcp2_ssize written = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, limit, &written, flags, sid,
                                                         vecs, nvec, ts);
        if (n < 0) {
            switch (n) {
                // The stream is out of flow-control credit, so the next one gets its turn.
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                    ++candidate;
                    continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    if (s && !s->write_error) s->write_error = Error("the peer stopped reading the stream");
                    if (s) touched.insert(queue[candidate]);
                    ++candidate;
                    continue;
                // Counts what was put in the packet so far. A stream that contributed nothing and
                // has no FIN to send is passed over so the loop moves on.
                case NGTCP2_ERR_WRITE_MORE:
                    if (s && written >= 0) {
                        s->sent += static_cast<std::uint64_t>(written);
                        if (fin && s->sent == s->total) s->fin_sent = true;
                        touched.insert(queue[candidate]);
                        if (written == 0 && !fin) ++candidate;
                    } else {
                        ++candidate;
                    }
                    continue;
                default:
                    fail_library(static_cast<int>(n));
                    return;
            }
        }
        if (s && written >= 0) {
            s->sent += static_cast<std::uint64_t>(written);
            if (fin && s->sent == s->total) s->fin_sent = true;
            touched.insert(queue[candidate]);
        }
        // Zero means ngtcp2 has nothing further to send now.
        if (n == 0) break;
        send_packet(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), ps.path.remote);
        // Hands the strand to other work after the budget. after_io in the continuation calls
        // write again.
        if (++packets >= max_packets) {
            // Let other work run, then carry on.
            if (!write_pending) {
                write_pending = true;
                asio::post(strand, [self = shared_from_this()] {
                    std::lock_guard lock(self->mutex);
                    self->write_pending = false;
                    self->after_io();
                });
            }
            break;
        }
    }
    // Records the send time for ngtcp2's pacing.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    // Keep only the streams that still have something to send.
    std::deque<std::shared_ptr<StreamCore>> keep;
    for (auto& s : send_queue) {
        if (s->wants_to_send()) {
            keep.push_back(s);
        } else {
            s->in_send_queue = false;
        }
    }
    send_queue.swap(keep);
}

// Copies buffered data into the pending read and returns that much credit to the peer. A result is
// chosen in order: satisfied, reset, ended, then dead. So data already received is always
// delivered before an error: a read-some at the end of the stream gets 0, while an exact read gets
// "the stream ended".
void ConnCore::service(StreamCore& s) {
    // Reads.
    if (s.read) {
        auto& op = *s.read;
        std::size_t consumed = 0;
        if (op.filled < op.buffer.size() && s.buffered > 0) {
            consumed = s.take(op.buffer.data() + op.filled, op.buffer.size() - op.filled);
            op.filled += consumed;
        }
        if (consumed > 0 && conn != nullptr && !dead()) {
            // Stream-level credit is skipped once ngtcp2 has let go of the stream.
            if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, consumed);
            ngtcp2_conn_extend_max_offset(conn, consumed);
        }
        std::optional<Result<std::size_t>> result;
        const bool satisfied = op.exact ? op.filled == op.buffer.size() : (op.filled > 0 || op.buffer.empty());
        if (satisfied) {
            result = op.filled;
        } else if (s.reset_code) {
            result = Error(fmt::format("the peer reset the stream (code {})", *s.reset_code));
        } else if (s.fin_received && s.buffered == 0) {
            if (op.exact) {
                result = Error("the stream ended");
            } else {
                result = std::size_t{0};
            }
        } else if (dead()) {
            result = dead_error();
        }
        if (result) {
            // The operation is moved out and cleared before its completion runs, so the completion
            // may start a new read.
            auto done = std::move(op);
            s.read.reset();
            if (done.exact) {
                if (*result) {
                    done.exact(Status{});
                } else {
                    done.exact(std::move(*result).error());
                }
            } else {
                done.some(std::move(*result));
            }
        }
    }
    // Writes.
    while (!s.writes.empty()) {
        auto& w = s.writes.front();
        const bool sent = s.sent >= w.end && (!w.fin || s.fin_sent);
        if (sent) {
            auto done = std::move(w.done);
            s.writes.pop_front();
            done(Status{});
            continue;
        }
        if (s.write_error || dead()) {
            Error e = s.write_error ? *s.write_error : dead_error();
            auto done = std::move(w.done);
            s.writes.pop_front();
            done(std::move(e));
            continue;
        }
        break;
    }
}

// The order matters: handover, stream pairing, reads, then the write carries the credit the reads
// returned, and a second service completes the writes that went out.
void ConnCore::after_io() {
    if (state == State::closed && conn == nullptr) return;
    // A finished handshake: hand the connection over.
    if (handshake_confirmed_now && state == State::handshaking) {
        handshake_confirmed_now = false;
        state = State::established;
        auto e = ep.lock();
        if (counted_handshake) {
            counted_handshake = false;
            if (e) e->handshake_done(*this);
        }
        if (server) {
            env->stats.connections_accepted.fetch_add(1, std::memory_order_relaxed);
            // The backlog and acceptors live on the endpoint's strand, so delivery is posted
            // there.
            if (e) asio::post(e->strand, [e, self = shared_from_this()] { e->deliver(self); });
        } else if (connect_done) {
            auto done = std::move(connect_done);
            done(Connection(current_handle()));
        }
    }
    // New streams from the peer.
    while (!incoming.empty() && !stream_acceptors.empty()) {
        auto s = incoming.front();
        incoming.pop_front();
        auto op = std::move(stream_acceptors.front());
        stream_acceptors.pop_front();
        op.done(make_stream(current_handle(), s));
    }
    // Streams waiting for the peer to allow more.
    while (!openers.empty() && conn != nullptr && !dead() && state == State::established) {
        std::int64_t sid = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(conn, &sid, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
        auto op = std::move(openers.front());
        openers.pop_front();
        if (rv != 0) {
            op.done(Error(ngtcp2_strerror(rv)).context("opening a stream"));
            continue;
        }
        auto s = std::make_shared<StreamCore>();
        s->id = sid;
        streams[sid] = s;
        op.done(make_stream(current_handle(), s));
    }
    // Hand data to readers first: the credit they return goes out in this write.
    auto list = std::move(touched);
    touched.clear();
    for (auto& s : list) service(*s);
    // Unblock streams: the peer may have raised the connection's limit.
    for (auto& [sid, s] : streams) {
        if (s->wants_to_send()) queue_send(s);
    }
    write();
    // Writes that went out complete now.
    list = std::move(touched);
    touched.clear();
    for (auto& s : list) service(*s);
    // Once dead, every waiter that remains is answered with the close error.
    if (dead()) fail_everything();
    arm_timer();
}

// Reads and writes fail through service, because dead() now holds. Waiters for close get an answer
// only when close_info is known.
void ConnCore::fail_everything() {
    const Error e = dead_error();
    for (auto& [sid, s] : streams) service(*s);
    for (auto& s : send_queue) service(*s);
    for (auto& op : stream_acceptors) op.done(e);
    stream_acceptors.clear();
    for (auto& op : openers) op.done(e);
    openers.clear();
    if (connect_done) {
        auto done = std::move(connect_done);
        done(e);
    }
    if (close_info) {
        for (auto& w : close_waiters) w.done(*close_info);
        close_waiters.clear();
    }
}

// Moves to closing, writes the close packet once and keeps it for on_inbox to repeat. If ngtcp2
// produces no packet, the connection finishes at once.
void ConnCore::close_with(const ngtcp2_connection_close_error& ccerr, CloseInfo info) {
    if (dead() || conn == nullptr) return;
    if (!handshake_completed && server) env->stats.handshakes_failed.fetch_add(1, std::memory_order_relaxed);
    close_info = std::move(info);
    state = State::closing;
    std::uint8_t buf[socket::receive_buffer_bytes];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, max_udp_payload_tx, &ccerr,
                                                              now_ts());
    if (n > 0) {
        close_packet.assign(buf, buf + n);
        send_packet(close_packet, ps.path.remote);
    } else {
        // Nothing to say (no keys yet): end at once.
        finish(*close_info);
        return;
    }
    // Everything that waits learns it now; the connection lingers to repeat its close.
    for (auto& [sid, s] : streams) touched.insert(s);
    for (auto& s : send_queue) touched.insert(s);
    fail_everything();
    for (auto& s : touched) service(*s);
    touched.clear();
    arm_timer();
}

// Truncation happens before anything else, so CloseInfo and the wire carry the same reason. During
// the handshake the peer sees a no-error transport close, while CloseInfo still records the code.
void ConnCore::close_app(std::uint64_t code, std::string reason) {
    if (reason.size() > max_reason_bytes) reason.resize(max_reason_bytes);
    if (dead() || conn == nullptr) return;
    if (state == State::handshaking) {
        // Before the handshake an application close cannot be sent as such; say "no error".
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        close_with(ccerr, CloseInfo{CloseInfo::Kind::application, false, code, reason});
        return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    close_with(ccerr, CloseInfo{CloseInfo::Kind::application, false, code, reason});
}

// A pending TLS alert takes precedence, becoming a crypto error code that CloseInfo::error shows
// as the alert.
void ConnCore::fail_library(int liberr) {
    ngtcp2_connection_close_error ccerr;
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    if (alert != 0) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    logging::debug(target, "QUIC connection failed",
                   {logging::field("error", ngtcp2_strerror(liberr)), logging::field("alert", unsigned(alert)),
                    logging::field("peer", socket::address_text(remote))});
    close_with(ccerr, CloseInfo{CloseInfo::Kind::transport, false, ccerr.error_code, ngtcp2_strerror(liberr)});
}

// Sends nothing: it records the peer's close as by_peer, and the timer armed in after_io ends the
// linger.
void ConnCore::enter_draining() {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    CloseInfo info;
    info.by_peer = true;
    info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::application
                                                                                : CloseInfo::Kind::transport;
    info.code = ccerr.error_code;
    if (ccerr.reason && ccerr.reasonlen) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    if (!handshake_completed && server) env->stats.handshakes_failed.fetch_add(1, std::memory_order_relaxed);
    close_info = std::move(info);
    state = State::draining;
    for (auto& [sid, s] : streams) touched.insert(s);
}

// Keeps the first close_info, stops the timer, fails every waiter and removes the connection from
// the endpoint. It passes counted_handshake so the handshake counters drop only when they still
// count this connection.
void ConnCore::finish(CloseInfo info) {
    if (state == State::closed) return;
    if (!close_info) close_info = std::move(info);
    if (!handshake_completed && server && state == State::handshaking) {
        env->stats.handshakes_failed.fetch_add(1, std::memory_order_relaxed);
    }
    state = State::closed;
    timer.cancel();
    for (auto& [sid, s] : streams) touched.insert(s);
    for (auto& s : send_queue) touched.insert(s);
    for (auto& s : touched) service(*s);
    touched.clear();
    fail_everything();
    if (auto e = ep.lock()) e->forget(shared_from_this(), route_keys, counted_handshake);
    counted_handshake = false;
}

// ---- Endpoint

void Wakeup::ring() {
    // Under the mutex, a silenced wakeup never posts; the endpoint is looked up again only on its
    // strand.
    std::lock_guard lock(mutex_);
    if (!strand_) return;
    asio::post(*strand_, [w = endpoint_] {
        if (auto e = w.lock()) e->drain();
    });
}

// Takes at most eight rounds of up to sixteen datagrams, so 128 per turn, before reposting itself
// so other work on the executor can run.
void EndpointCore::drain() {
    std::vector<std::span<std::uint8_t>> bufs;
    bufs.reserve(batch);
    for (auto& b : receive_buffers) bufs.emplace_back(b);
    for (int round = 0; round < 8; ++round) {
        auto n = env->sock.poll_recv(bufs, metas, [wakeup = wakeup] { wakeup->ring(); });
        if (!n) return;  // woken again when more arrives
        for (std::size_t i = 0; i < *n; ++i) {
            env->stats.datagrams_received.fetch_add(1, std::memory_order_relaxed);
            route(std::span<const std::uint8_t>(receive_buffers[i].data(), metas[i].len), metas[i].from);
        }
    }
    // Plenty queued: let the connections run, then carry on.
    asio::post(strand, [self = shared_from_this()] { self->drain(); });
}

// A known destination id goes to its connection. Unknown ids are dropped on clients, and on
// servers only version-1 Initials that ngtcp2_accept takes may start a connection.
void EndpointCore::route(std::span<const std::uint8_t> data, const Address& from) {
    ngtcp2_version_cid vc{};
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), cid_length);
    if (rv != 0) {
        // Unknown versions get no version negotiation: only version 1 is spoken.
        env->stats.dropped_unknown.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::shared_ptr<ConnCore> c;
    {
        std::lock_guard lock(routes_mutex);
        auto it = routes.find(cid_key(vc.dcid, vc.dcidlen));
        if (it != routes.end()) c = it->second;
    }
    if (c) {
        c->enqueue(data, from);
        return;
    }
    if (!env->server) {
        env->stats.dropped_unknown.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0 || hd.version != NGTCP2_PROTO_VER_V1) {
        env->stats.dropped_unknown.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // An Initial that returns a Retry token has proved that its sender receives at its
    // address; any other token (or a stale, forged or misplaced one) counts as none.
    std::optional<ngtcp2_cid> retried;
    // A token is verified against the sender's address, the id it addressed and a ten-second
    // lifetime. A failed check leaves retried empty, treating the packet like a first Initial.
    if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid odcid;
        if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, env->token_secret.data(),
                                             env->token_secret.size(), hd.version, from.data(),
                                             static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                             nanos(retry_token_lifetime), now_ts()) == 0) {
            retried = odcid;
        }
    }
    // Two ports of one host share a key, so a single source cannot exceed
    // max_handshakes_per_source by changing ports.
    const std::string source = source_key(from);
    bool ask_for_retry = false;
    {
        std::lock_guard lock(routes_mutex);
        if (closed) {
            env->stats.dropped_unknown.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const auto it = handshakes_by_source.find(source);
        const std::size_t from_source = it == handshakes_by_source.end() ? 0 : it->second;
        if (handshaking >= env->options.max_handshakes || live.size() >= env->options.max_connections ||
            from_source >= env->options.max_handshakes_per_source) {
            env->stats.refused_new.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // For example, with retry_above 0 every Initial without a valid token gets a Retry and
        // creates no state.
        ask_for_retry = !retried && handshaking >= env->options.retry_above;
    }
    if (ask_for_retry) {
        answer_with_retry(hd, from);
        return;
    }
    auto made = ConnCore::make_server(shared_from_this(), hd, from, retried ? &*retried : nullptr);
    if (!made) {
        logging::warn(target, "could not start a QUIC connection", {logging::field("error", made.error().to_string())});
        return;
    }
    c = made.take();
    {
        // Counts, live set and routes change together under one lock before the Initial is queued,
        // so the packets that follow find the connection.
        std::lock_guard lock(routes_mutex);
        ++handshaking;
        ++handshakes_by_source[source];
        live.insert(c);
        for (const auto& k : c->route_keys) routes[k] = c;
    }
    // The Initial that created the connection is its first datagram.
    c->enqueue(data, from);
}

// Keeps no state: the token binds the client's address, this side's new scid and the client's
// original id, and route() checks it on the next Initial. A failed send is ignored.
void EndpointCore::answer_with_retry(const ngtcp2_pkt_hd& hd, const Address& from) {
    std::uint8_t scid_bytes[cid_length];
    random_bytes(scid_bytes, sizeof scid_bytes);
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, scid_bytes, sizeof scid_bytes);
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    const ngtcp2_ssize token_len = ngtcp2_crypto_generate_retry_token(
        token, env->token_secret.data(), env->token_secret.size(), hd.version, from.data(),
        static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, now_ts());
    if (token_len < 0) return;
    std::uint8_t packet[socket::receive_buffer_bytes];
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(packet, max_udp_payload_tx, hd.version, &hd.scid, &scid,
                                                     &hd.dcid, token, static_cast<std::size_t>(token_len));
    if (n < 0) return;
    const std::span<const std::uint8_t> bytes(packet, static_cast<std::size_t>(n));
    env->count_sent(bytes);
    env->stats.retries_sent.fetch_add(1, std::memory_order_relaxed);
    (void)env->sock.try_send(bytes, from);
}

// Erases only keys still mapped to this connection and leaves any that now lead elsewhere.
void EndpointCore::forget(const std::shared_ptr<ConnCore>& c, const std::vector<std::string>& keys,
                          bool was_handshaking) {
    std::lock_guard lock(routes_mutex);
    for (const auto& k : keys) {
        auto it = routes.find(k);
        if (it != routes.end() && it->second == c) routes.erase(it);
    }
    live.erase(c);
    if (was_handshaking) {
        // Guards against going below zero.
        if (handshaking > 0) --handshaking;
        if (c->server) uncount_source(c->remote);
    }
}

void EndpointCore::handshake_done(const ConnCore& c) {
    std::lock_guard lock(routes_mutex);
    if (handshaking > 0) --handshaking;
    if (c.server) uncount_source(c.remote);
}

// The caller holds routes_mutex. The entry is removed when it reaches zero, so the map only holds
// sources with handshakes in progress.
void EndpointCore::uncount_source(const Address& from) {
    auto it = handshakes_by_source.find(source_key(from));
    if (it == handshakes_by_source.end()) return;
    if (--it->second == 0) handshakes_by_source.erase(it);
}

// Dead connections are dropped unless deliver_closed. With no waiter and a full backlog, the
// connection is closed on its own strand with "the host is busy".
void EndpointCore::deliver(std::shared_ptr<ConnCore> c) {
    {
        std::lock_guard lock(c->mutex);
        if (c->dead() && !env->options.deliver_closed) return;
    }
    bool is_closed;
    {
        std::lock_guard lock(routes_mutex);
        is_closed = closed;
    }
    if (is_closed) return;
    if (!acceptors.empty()) {
        auto op = std::move(acceptors.front());
        acceptors.pop_front();
        std::shared_ptr<ConnHandle> h;
        {
            std::lock_guard lock(c->mutex);
            h = c->current_handle();
        }
        op.done(wrap(std::move(h)));
        return;
    }
    if (backlog.size() >= env->options.max_backlog) {
        asio::post(c->strand, [c] {
            std::lock_guard lock(c->mutex);
            c->close_app(0, "the host is busy");
        });
        return;
    }
    backlog.push_back(std::move(c));
}

// Runs once. Acceptors fail and the backlog empties on the endpoint strand. Connections still
// handshaking close as endpoint_closed, the rest with an application close.
void EndpointCore::close_all(std::uint64_t code, std::string reason) {
    std::vector<std::shared_ptr<ConnCore>> conns;
    {
        std::lock_guard lock(routes_mutex);
        if (closed) return;
        closed = true;
        conns.assign(live.begin(), live.end());
    }
    asio::post(strand, [self = shared_from_this()] {
        for (auto& op : self->acceptors) op.done(Error("the endpoint is closed"));
        self->acceptors.clear();
        self->backlog.clear();
    });
    for (auto& c : conns) {
        asio::post(c->strand, [c, code, reason] {
            std::lock_guard lock(c->mutex);
            if (c->state == ConnCore::State::handshaking) {
                ngtcp2_connection_close_error ccerr;
                ngtcp2_connection_close_error_default(&ccerr);
                c->close_with(ccerr, CloseInfo{CloseInfo::Kind::endpoint_closed, false, code, reason});
            } else {
                c->close_app(code, reason);
            }
        });
    }
}

// ---- Operations started from handles

namespace {

// Installs a cancellation handler that runs `cancel` on the strand.
template <class F>
void on_cancel(asio::cancellation_slot& slot, asio::strand<asio::any_io_executor> strand, F cancel) {
    // An unconnected slot means the caller cannot cancel, so nothing is installed. Cancellation
    // may come from any thread, hence the post to the strand.
    if (!slot.is_connected()) return;
    slot.assign([strand, cancel](asio::cancellation_type) mutable { asio::post(strand, cancel); });
}

}  // namespace

// The buffer is held as a span until completion, so it must stay valid that long. The cancel
// handler acts only while this op id is the pending read.
void start_read(const std::shared_ptr<StreamHandle>& h, std::span<std::uint8_t> buffer, Completion<Status> exact,
                Completion<Result<std::size_t>> some, asio::cancellation_slot slot) {
    auto c = h->conn->core;
    auto s = h->stream;
    const std::uint64_t op = next_op_id.fetch_add(1);
    on_cancel(slot, c->strand, [c, s, op] {
        std::lock_guard lock(c->mutex);
        if (s->read && s->read->op == op) {
            auto done = std::move(*s->read);
            s->read.reset();
            if (done.exact) done.exact(cancelled_error());
            if (done.some) done.some(cancelled_error());
        }
    });
    asio::post(c->strand, [c, s, buffer, op, exact = std::move(exact), some = std::move(some)]() mutable {
        std::lock_guard lock(c->mutex);
        if (s->read) {
            Error e("another read is already waiting on this stream");
            if (exact) exact(e);
            if (some) some(e);
            return;
        }
        // Marking the stream touched lets after_io satisfy the read at once from data already
        // buffered.
        s->read = StreamCore::ReadOp{op, buffer, 0, std::move(exact), std::move(some)};
        c->touched.insert(s);
        c->after_io();
    });
}

// The bytes are copied before posting, so the caller's buffer is free when this returns.
// Completion means sent, not acknowledged.
void start_write(const std::shared_ptr<StreamHandle>& h, std::span<const std::uint8_t> bytes, bool fin,
                 Completion<Status> done, asio::cancellation_slot slot) {
    auto c = h->conn->core;
    auto s = h->stream;
    const std::uint64_t op = next_op_id.fetch_add(1);
    on_cancel(slot, c->strand, [c, s, op] {
        std::lock_guard lock(c->mutex);
        for (auto it = s->writes.begin(); it != s->writes.end(); ++it) {
            if (it->op == op) {
                auto d = std::move(it->done);
                s->writes.erase(it);
                d(cancelled_error());
                return;
            }
        }
    });
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    asio::post(c->strand, [c, s, op, fin, copy = std::move(copy), done = std::move(done)]() mutable {
        std::lock_guard lock(c->mutex);
        if (s->write_error || c->dead()) {
            done(s->write_error ? *s->write_error : c->dead_error());
            return;
        }
        if (s->fin_requested) {
            done(Error("the stream was already finished"));
            return;
        }
        // An empty write adds no chunk; with fin set it only requests the FIN, and its end is the
        // current total.
        if (!copy.empty()) {
            s->total += copy.size();
            s->unacked.push_back(std::move(copy));
        }
        if (fin) s->fin_requested = true;
        s->writes.push_back(StreamCore::WriteOp{op, s->total, fin, std::move(done)});
        c->queue_send(s);
        c->touched.insert(s);
        c->after_io();
    });
}

// The opener is only queued here. after_io opens the stream once the connection is established and
// the peer's stream limit allows.
void start_open(const std::shared_ptr<ConnHandle>& h, Completion<Result<Stream>> done, asio::cancellation_slot slot) {
    auto c = h->core;
    const std::uint64_t op = next_op_id.fetch_add(1);
    on_cancel(slot, c->strand, [c, op] {
        std::lock_guard lock(c->mutex);
        for (auto it = c->openers.begin(); it != c->openers.end(); ++it) {
            if (it->op == op) {
                auto d = std::move(it->done);
                c->openers.erase(it);
                d(cancelled_error());
                return;
            }
        }
    });
    asio::post(c->strand, [c, h, op, done = std::move(done)]() mutable {
        std::lock_guard lock(c->mutex);
        if (c->dead() || c->conn == nullptr) {
            done(c->dead_error());
            return;
        }
        c->openers.push_back(ConnCore::StreamOp{op, std::move(done)});
        c->after_io();
    });
}

void start_accept_stream(const std::shared_ptr<ConnHandle>& h, Completion<Result<Stream>> done,
                         asio::cancellation_slot slot) {
    auto c = h->core;
    const std::uint64_t op = next_op_id.fetch_add(1);
    on_cancel(slot, c->strand, [c, op] {
        std::lock_guard lock(c->mutex);
        for (auto it = c->stream_acceptors.begin(); it != c->stream_acceptors.end(); ++it) {
            if (it->op == op) {
                auto d = std::move(it->done);
                c->stream_acceptors.erase(it);
                d(cancelled_error());
                return;
            }
        }
    });
    asio::post(c->strand, [c, h, op, done = std::move(done)]() mutable {
        std::lock_guard lock(c->mutex);
        // Streams already received are still handed out after the connection died; only an empty
        // queue fails at once.
        if (c->incoming.empty() && c->dead()) {
            done(c->dead_error());
            return;
        }
        c->stream_acceptors.push_back(ConnCore::StreamOp{op, std::move(done)});
        c->after_io();
    });
}

// Cancelling answers with the close_info known at that moment, or a default CloseInfo if none.
void start_wait_closed(const std::shared_ptr<ConnHandle>& h, Completion<CloseInfo> done, asio::cancellation_slot slot) {
    auto c = h->core;
    const std::uint64_t op = next_op_id.fetch_add(1);
    on_cancel(slot, c->strand, [c, op] {
        std::lock_guard lock(c->mutex);
        for (auto it = c->close_waiters.begin(); it != c->close_waiters.end(); ++it) {
            if (it->op == op) {
                // The waiter learns nothing new: it gets what is known now.
                auto d = std::move(it->done);
                c->close_waiters.erase(it);
                d(c->close_info.value_or(CloseInfo{}));
                return;
            }
        }
    });
    asio::post(c->strand, [c, h, op, done = std::move(done)]() mutable {
        std::lock_guard lock(c->mutex);
        // Closing or draining with a recorded close_info counts as ended.
        if (c->state == ConnCore::State::closed || (c->dead() && c->close_info)) {
            // Closing or draining counts as ended for the waiter.
            done(*c->close_info);
            return;
        }
        c->close_waiters.push_back(ConnCore::CloseWaiter{op, std::move(done)});
    });
}

void start_accept(const std::shared_ptr<EndpointCore>& e, Completion<Result<Connection>> done,
                  asio::cancellation_slot slot) {
    const std::uint64_t op = next_op_id.fetch_add(1);
    // No connection mutex is needed: acceptors are only touched on the endpoint's strand.
    on_cancel(slot, e->strand, [e, op] {
        for (auto it = e->acceptors.begin(); it != e->acceptors.end(); ++it) {
            if (it->op == op) {
                auto d = std::move(it->done);
                e->acceptors.erase(it);
                d(cancelled_error());
                return;
            }
        }
    });
    asio::post(e->strand, [e, op, done = std::move(done)]() mutable {
        if (!e->env->server) {
            done(Error("this endpoint does not accept connections"));
            return;
        }
        {
            std::lock_guard lock(e->routes_mutex);
            if (e->closed) {
                done(Error("the endpoint is closed"));
                return;
            }
        }
        while (!e->backlog.empty()) {
            auto c = e->backlog.front();
            e->backlog.pop_front();
            std::shared_ptr<ConnHandle> h;
            {
                std::lock_guard lock(c->mutex);
                // Skips connections that died in the backlog, unless deliver_closed asks for them
                // too.
                if (c->dead() && !e->env->options.deliver_closed) continue;
                h = c->current_handle();
            }
            done(EndpointCore::wrap(std::move(h)));
            return;
        }
        e->acceptors.push_back(EndpointCore::AcceptOp{op, std::move(done)});
    });
}

// Creates the client on the caller's thread and registers it under routes_mutex before the first
// after_io sends its Initial, so replies find a route. Cancelling before the handshake ends also
// closes the connection.
void start_connect(const std::shared_ptr<EndpointCore>& e, const Address& to, Completion<Result<Connection>> done,
                   asio::cancellation_slot slot) {
    auto made = ConnCore::make_client(e, to);
    if (!made) {
        done(std::move(made).error().context("connecting to " + socket::address_text(to)));
        return;
    }
    auto c = made.take();
    const std::uint64_t op = next_op_id.fetch_add(1);
    on_cancel(slot, c->strand, [c] {
        std::lock_guard lock(c->mutex);
        if (c->connect_done) {
            auto d = std::move(c->connect_done);
            d(cancelled_error());
            c->close_app(0, "");
        }
    });
    {
        std::lock_guard lock(e->routes_mutex);
        if (e->closed) {
            done(Error("the endpoint is closed"));
            return;
        }
        if (e->live.size() >= e->env->options.max_connections) {
            done(Error("too many connections"));
            return;
        }
        e->live.insert(c);
        ++e->handshaking;
        for (const auto& k : c->route_keys) e->routes[k] = c;
    }
    asio::post(c->strand, [c, op, done = std::move(done)]() mutable {
        std::lock_guard lock(c->mutex);
        c->connect_done = std::move(done);
        c->after_io();
    });
}

}  // namespace detail

// ---- Public handles

std::int64_t Stream::id() const { return handle_->stream->id; }

// Does nothing once a FIN is requested, the write side failed or the connection is dead.
void Stream::finish() {
    auto c = handle_->conn->core;
    auto s = handle_->stream;
    asio::post(c->strand, [c, s] {
        std::lock_guard lock(c->mutex);
        if (s->fin_requested || s->write_error || c->dead()) return;
        s->fin_requested = true;
        c->queue_send(s);
        c->after_io();
    });
}

// The write error fails every queued write, and dropping unacked discards data the peer will never
// get.
void Stream::reset(std::uint64_t code) {
    auto c = handle_->conn->core;
    auto s = handle_->stream;
    asio::post(c->strand, [c, s, code] {
        std::lock_guard lock(c->mutex);
        if (c->conn == nullptr || c->dead() || s->closed) return;
        ngtcp2_conn_shutdown_stream_write(c->conn, s->id, code);
        if (!s->write_error) s->write_error = Error(fmt::format("the stream was reset (code {})", code));
        s->unacked.clear();
        c->touched.insert(s);
        c->after_io();
    });
}

// Like the StreamHandle destructor's read side, but with the caller's code, which also becomes the
// reset_code a pending read reports.
void Stream::stop_sending(std::uint64_t code) {
    auto c = handle_->conn->core;
    auto s = handle_->stream;
    asio::post(c->strand, [c, s, code] {
        std::lock_guard lock(c->mutex);
        if (c->conn == nullptr || c->dead() || s->closed) return;
        ngtcp2_conn_shutdown_stream_read(c->conn, s->id, code);
        s->read_stopped = true;
        const std::size_t dropped = s->discard_received();
        if (dropped > 0) ngtcp2_conn_extend_max_offset(c->conn, dropped);
        if (!s->reset_code && !s->fin_received) s->reset_code = code;
        c->touched.insert(s);
        c->after_io();
    });
}

SessionId Connection::id() const { return handle_->core->id; }
const Address& Connection::remote_address() const { return handle_->core->remote; }

void Connection::close(std::uint64_t code, std::string_view reason) {
    auto c = handle_->core;
    asio::post(c->strand, [c, code, reason = std::string(reason)] {
        std::lock_guard lock(c->mutex);
        c->close_app(code, reason);
    });
}

// Callable from any thread: it only takes the connection's mutex.
bool Connection::is_closed() const {
    std::lock_guard lock(handle_->core->mutex);
    return handle_->core->dead();
}

std::optional<CloseInfo> Connection::close_info() const {
    std::lock_guard lock(handle_->core->mutex);
    return handle_->core->close_info;
}

// Refused until the TLS handshake has completed.
Result<std::vector<std::uint8_t>> Connection::export_keying_material(std::string_view label,
                                                                     std::size_t length) const {
    auto& c = *handle_->core;
    std::lock_guard lock(c.mutex);
    if (c.tls == nullptr || !c.handshake_completed) return Error("the TLS session is not established");
    return tls::export_keying_material(c.tls, label, length);
}

tls::PeerIdentity Connection::peer_identity() const {
    std::lock_guard lock(handle_->core->mutex);
    return handle_->core->peer;
}

// The endpoint held before is released first, closing its connections, before the moved-in one
// takes its place.
Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
    if (this != &other) {
        if (core_) core_->release();
        core_ = std::move(other.core_);
    }
    return *this;
}

// Closes every connection and silences the wakeup; the core itself may outlive this in handlers
// still posted.
Endpoint::~Endpoint() {
    if (core_) core_->release();
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
    if (core_) core_->close_all(code, std::string(reason));
}

Result<Address> Endpoint::local_addr() const { return core_->env->sock.local_addr(); }

// Each counter is loaded separately, so the result is not one consistent snapshot. The live list
// is copied first and each connection locked afterwards, keeping the lock order.
Stats Endpoint::stats() const {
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
    out.handshakes_failed = s.handshakes_failed.load();
    out.connections_accepted = s.connections_accepted.load();
    std::vector<std::shared_ptr<detail::ConnCore>> live;
    {
        std::lock_guard lock(core_->routes_mutex);
        live.assign(core_->live.begin(), core_->live.end());
    }
    out.live_connections = live.size();
    for (const auto& c : live) {
        std::lock_guard lock(c->mutex);  // never taken inside the routes' lock
        if (!c->dead()) ++out.open_connections;
    }
    return out;
}

// Loads the credentials, takes the QUIC side of the shared socket and its local address, then
// starts draining before the endpoint is returned.
Result<Endpoint> endpoint(asio::any_io_executor executor, std::shared_ptr<socket::SharedSocket> socket,
                          const identity::Identity& identity, bool server, Options options) {
    auto credentials = tls::Credentials::load(identity, options.present_certificate);
    if (!credentials) return std::move(credentials).error();
    auto quic = socket->quic();
    auto local = quic.local_addr();
    if (!local) return std::move(local).error();
    auto env = std::make_shared<detail::EndpointShared>(executor, std::move(quic), *local, server, std::move(options),
                                                        credentials.take());
    auto core = std::make_shared<detail::EndpointCore>(std::move(env));
    core->start();
    return Endpoint(std::move(core));
}

}  // namespace ombrafell_stream::net::endpoint
