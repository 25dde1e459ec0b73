// What the files of the QUIC endpoint share and nothing outside them uses: its bounds, the
// state of streams, connections and the endpoint, and the helpers they all call.
//   streams.cpp        stream buffers, the handles behind the public objects, reads and writes
//   connection.cpp     making a connection, the ngtcp2 callbacks, opening and accepting streams
//   connection_io.cpp  a connection's packets in and out, its streams' service, timers, closing
//   routing.cpp        the socket's wake-up, routing by connection id, handshake bounds and
//                      Retry tokens, the accept queue, connecting
//   endpoint.cpp       the public Endpoint, Connection and Stream, and how a connection ended
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gnutls/crypto.h>

#include "stream/net/endpoint.hpp"
#include "stream/net/tls_session.hpp"

namespace ombrafell_stream::net::endpoint::detail {

inline constexpr const char* target = "ombrafell_stream::net::endpoint";

inline constexpr std::size_t cid_length = 16;
inline constexpr std::size_t inbox_limit = 256;
// Flow-control windows bound what a peer can make this side buffer: a connection never holds
// more than connection_window bytes that nobody has read.
inline constexpr std::uint64_t stream_window = 512 * 1024;
inline constexpr std::uint64_t connection_window = 1024 * 1024;
inline constexpr std::uint64_t max_bidi_streams = 8;
// The largest datagram this side receives (the shared socket's buffer) and sends.
inline constexpr std::uint64_t max_udp_payload_rx = socket::receive_buffer_bytes;
inline constexpr std::size_t max_udp_payload_tx = 1452;
inline constexpr std::size_t max_reason_bytes = 1024;
inline constexpr std::size_t max_packets_per_write = 64;
// How long a Retry token is taken back.
inline constexpr std::chrono::seconds retry_token_lifetime{10};
// Why a host closes an established connection that it has no room for.
inline constexpr const char* busy_reason = "the host is busy";
// How long a connection that gave way to a newcomer goes on repeating its close, at most: three
// probe timeouts of a connection that has measured no round trip yet (about 1 s each). It holds
// only its close by then, and a peer that stretches its round-trip time does not keep it longer.
inline constexpr std::chrono::seconds replaced_closing_limit{3};

using Clock = std::chrono::steady_clock;

inline ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

inline std::uint64_t nanos(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count());
}

inline Error cancelled_error() {
    return Error("the operation was cancelled", std::make_error_code(std::errc::operation_canceled));
}

inline void random_bytes(std::uint8_t* out, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, out, len); }

inline std::atomic<SessionId> next_session_id{1};
inline std::atomic<std::uint64_t> next_op_id{1};

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

struct Datagram {
    Address from;
    std::vector<std::uint8_t> bytes;
};

// ---- Streams

struct StreamCore {
    std::int64_t id = -1;

    // Receiving side: data in arrival order, not yet handed to a reader.
    std::deque<std::vector<std::uint8_t>> received;
    std::size_t received_head = 0;  // bytes of received.front() already read
    std::size_t buffered = 0;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;  // the peer reset its sending side
    bool read_stopped = false;                // nobody reads any more
    struct ReadOp {
        std::uint64_t op = 0;
        std::span<std::uint8_t> buffer;
        std::size_t filled = 0;
        Completion<Status> exact;
        Completion<Result<std::size_t>> some;
    };
    std::optional<ReadOp> read;

    // Sending side: bytes kept until acknowledged.
    std::deque<std::vector<std::uint8_t>> unacked;
    std::uint64_t unacked_base = 0;  // stream offset of unacked.front()
    std::uint64_t acked = 0;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    std::optional<Error> write_error;
    struct WriteOp {
        std::uint64_t op = 0;
        std::uint64_t end = 0;
        bool fin = false;
        Completion<Status> done;
    };
    std::deque<WriteOp> writes;
    bool in_send_queue = false;
    bool closed = false;  // the library has let go of the stream

    bool wants_to_send() const { return !write_error && (sent < total || (fin_requested && !fin_sent)); }

    // The unsent bytes as vectors, in order.
    std::size_t unsent_vectors(ngtcp2_vec* vecs, std::size_t max) const;
    void on_acked(std::uint64_t up_to);
    // Takes up to `max` buffered bytes into `out`.
    std::size_t take(std::uint8_t* out, std::size_t max);
    std::size_t discard_received();
};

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

    struct Counters {
        std::atomic<std::uint64_t> datagrams_sent{0}, datagrams_received{0}, sent_without_fixed_bit{0},
            largest_datagram_sent{0}, dropped_unknown{0}, dropped_busy{0}, refused_new{0}, retries_sent{0},
            handshakes_replaced{0}, connections_replaced{0}, handshakes_failed{0}, connections_accepted{0};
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
    explicit EndpointCore(std::shared_ptr<EndpointShared> env)
        : env(std::move(env)), strand(asio::make_strand(this->env->executor)) {
        receive_buffers.resize(batch, std::vector<std::uint8_t>(socket::receive_buffer_bytes));
        metas.resize(batch);
    }

    void start() {
        wakeup = std::make_shared<Wakeup>(strand, weak_from_this());
        asio::post(strand, [self = shared_from_this()] { self->drain(); });
    }
    // The owner lets go: every connection is closed and the socket wakes the endpoint no more.
    void release() {
        close_all(0, "");
        wakeup->silence();
    }

    void add_route(const std::string& key, const std::shared_ptr<ConnCore>& c) {
        std::lock_guard lock(routes_mutex);
        routes[key] = c;
    }
    void remove_route(const std::string& key) {
        std::lock_guard lock(routes_mutex);
        routes.erase(key);
    }
    void forget(const std::shared_ptr<ConnCore>& c, const std::vector<std::string>& keys, bool was_handshaking);
    // A connection that gave way keeps only its close: it leaves the table and every count, and
    // its routes stay while it repeats its close.
    void leave_table(const std::shared_ptr<ConnCore>& c, bool was_handshaking);
    void handshake_done(const ConnCore& c);
    // An incoming connection finished its handshake: it counts among its source's connections
    // not yet admitted. When its source holds its share of those already, it takes the place of
    // the one of them that has waited longest past `give_way_after`, or, when none has waited
    // that long, it has no room (false).
    bool established(const std::shared_ptr<ConnCore>& c);
    void admit(const ConnCore& c);
    // Under routes_mutex: a connection no longer counts among those not yet admitted.
    void uncount_unadmitted(const ConnCore& c);
    // The key of a source address among the handshakes: its address without the port.
    static std::string source_key(const Address& from) { return from.address().to_string(); }
    using SourceCounts = std::unordered_map<std::string, std::size_t>;
    static std::size_t count_of(const SourceCounts& counts, const std::string& source) {
        const auto it = counts.find(source);
        return it == counts.end() ? 0 : it->second;
    }
    static void uncount(SourceCounts& counts, const Address& from);
    void answer_with_retry(const ngtcp2_pkt_hd& hd, const Address& from);
    // Under routes_mutex: a handshake no longer counts (it finished, ended or was replaced).
    void uncount_handshake(const ConnCore& c);
    // Under routes_mutex: takes out of the counts the oldest incoming handshake that has not
    // progressed of the source holding the most such, or nothing when every one has progressed.
    std::shared_ptr<ConnCore> take_stalled_handshake();
    // Under routes_mutex: takes out of the counts the oldest connection not yet admitted of the
    // source holding the most such, or nothing when there is none.
    std::shared_ptr<ConnCore> take_unadmitted();
    // Under routes_mutex: takes out of the counts the proved handshake of `source` that has
    // stalled, or else the one that has gone on longest past `give_way_after`, or nothing.
    std::shared_ptr<ConnCore> take_slow_handshake(const std::string& source);
    // Under routes_mutex: the connection joins the table.
    void join_table(const std::shared_ptr<ConnCore>& c) {
        live.insert(c);
        largest_live = std::max(largest_live, live.size());
    }

    void drain();
    void route(std::span<const std::uint8_t> data, const Address& from);
    void deliver(std::shared_ptr<ConnCore> c);
    void close_all(std::uint64_t code, std::string reason);
    static Connection wrap(std::shared_ptr<ConnHandle> h) { return Connection(std::move(h)); }

    std::shared_ptr<EndpointShared> env;
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<Wakeup> wakeup;  // set by start()

    std::mutex routes_mutex;
    std::unordered_map<std::string, std::shared_ptr<ConnCore>> routes;
    // The connections that hold state: handshakes, connections, and closing ones, except those
    // that gave way to a newcomer (they keep only their close).
    std::set<std::shared_ptr<ConnCore>> live;
    std::size_t largest_live = 0;
    std::size_t handshaking = 0;
    // A connection waiting in one of the tables below, and since when.
    struct Waiting {
        std::shared_ptr<ConnCore> conn;
        Clock::time_point since;
    };
    // The incoming handshakes, oldest first, and whether each proved its address.
    struct Incoming : Waiting {
        bool proved = false;
    };
    std::map<SessionId, Incoming> incoming_handshakes;
    SourceCounts handshakes_by_source;         // unproved incoming ones
    SourceCounts proved_handshakes_by_source;  // proved incoming ones
    SourceCounts& handshake_counts(bool proved) { return proved ? proved_handshakes_by_source : handshakes_by_source; }
    // Established incoming connections that their owner has not admitted yet, oldest first, and
    // since when they have waited for it.
    std::map<SessionId, Waiting> unadmitted;
    SourceCounts unadmitted_by_source;
    // Under routes_mutex: takes a handshake out of the counts.
    std::shared_ptr<ConnCore> take_handshake(std::map<SessionId, Incoming>::iterator chosen);
    // Under routes_mutex: takes a connection not yet admitted out of the counts.
    std::shared_ptr<ConnCore> take_unadmitted(std::map<SessionId, Waiting>::iterator chosen);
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
    enum class State { handshaking, established, closing, draining, closed };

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
    // On a newcomer's behalf, under the mutex, on any strand: a handshake ends without a word, a
    // connection closes with "the host is busy"; either way it leaves the endpoint's table and
    // keeps no more than repeating its close needs.
    void give_way();
    void keep_only_close();
    Clock::time_point closing_period_end() const;
    void fail_everything();
    void send_packet(std::span<const std::uint8_t> data, const ngtcp2_addr& to);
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
    bool counted_handshake = true;  // still counted among the endpoint's handshakes
    // The peer sent handshake-level data: it heard this side's first flight and holds the
    // handshake keys. Set on the strand, read by the endpoint's routing.
    std::atomic<bool> progressed{false};

    std::mutex inbox_mutex;
    std::deque<Datagram> inbox;
    bool inbox_scheduled = false;

    // On the strand, under the mutex (giving way to a newcomer takes only the mutex).
    std::vector<std::string> route_keys;
    std::vector<std::uint8_t> close_packet;
    std::uint64_t packets_since_close = 0;
    Clock::time_point closing_until;  // the end of the closing or draining period
    std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
    std::deque<std::shared_ptr<StreamCore>> send_queue;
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
    bool handshake_confirmed_now = false;
    bool write_pending = false;
};

// ---- Operations

// Installs a cancellation handler that runs `cancel` on the strand.
template <class F>
void on_cancel(asio::cancellation_slot& slot, asio::strand<asio::any_io_executor> strand, F cancel) {
    if (!slot.is_connected()) return;
    slot.assign([strand, cancel](asio::cancellation_type) mutable { asio::post(strand, cancel); });
}

}  // namespace ombrafell_stream::net::endpoint::detail
