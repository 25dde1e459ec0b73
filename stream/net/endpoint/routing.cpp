// The endpoint's routing: the wake-up from the socket's receive thread, datagrams routed to
// their connection by destination id, the bounds on new connections, the accept queue, and
// connecting.
//
// The bounds: handshakes in all and per source, with Retry tokens above a threshold or past a
// bound; connections not yet admitted per source; connections in all. Whoever gives way to a
// newcomer is chosen by one of two rules. At its own address's bound, a newcomer takes the place
// of one of that address's handshakes that has stalled, or else of its handshake or connection
// not yet admitted that has waited longest past `give_way_after` (a real guest finishes its
// handshake and says who it is well before), and of no other address's. In a full table, it
// takes the place of a stalled handshake, or else of a connection not yet admitted, the oldest of
// the address holding the most. Either way the one that gives way leaves the table, keeping
// only its close, before the newcomer comes in.
#include "stream/log.hpp"
#include "stream/net/endpoint/internal.hpp"

namespace ombrafell_stream::net::endpoint::detail {

namespace {

// Of the entries of `table` (oldest first) that `may_give_way`, the oldest of the source
// address holding the most such, or the table's end when none may. A sender that holds many
// slots from a few addresses then gives up its own before a guest's single one.
template <class Table, class MayGiveWay>
typename Table::iterator oldest_of_busiest_source(Table& table, MayGiveWay may_give_way) {
    EndpointCore::SourceCounts held;
    for (const auto& [id, entry] : table) {
        if (may_give_way(entry)) ++held[EndpointCore::source_key(entry.conn->remote)];
    }
    auto chosen = table.end();
    std::size_t most = 0;
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (!may_give_way(it->second)) continue;
        const std::size_t n = held[EndpointCore::source_key(it->second.conn->remote)];
        if (n > most) most = n, chosen = it;  // oldest first: the first at a new high is its source's oldest
    }
    return chosen;
}

// Of the entries of `table` from `source` that `may_give_way`, the one that has waited longest,
// if it has waited since `before` or earlier; else the table's end.
template <class Table, class MayGiveWay>
typename Table::iterator longest_waiting_of(Table& table, const std::string& source, Clock::time_point before,
                                            MayGiveWay may_give_way) {
    auto chosen = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
        const auto& entry = it->second;
        if (entry.since > before || !may_give_way(entry)) continue;
        if (chosen != table.end() && chosen->second.since <= entry.since) continue;
        if (EndpointCore::source_key(entry.conn->remote) == source) chosen = it;
    }
    return chosen;
}

}  // namespace

void Wakeup::ring() {
    std::lock_guard lock(mutex_);
    if (!strand_) return;
    asio::post(*strand_, [w = endpoint_] {
        if (auto e = w.lock()) e->drain();
    });
}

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
    if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid odcid;
        if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, env->token_secret.data(),
                                             env->token_secret.size(), hd.version, from.data(),
                                             static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                             nanos(retry_token_lifetime), now_ts()) == 0) {
            retried = odcid;
        }
    }
    const std::string source = source_key(from);
    bool ask_for_retry = false;
    std::shared_ptr<ConnCore> replaced;  // a handshake, or a connection not yet admitted
    {
        std::lock_guard lock(routes_mutex);
        if (closed) {
            env->stats.dropped_unknown.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const bool full = handshaking >= env->options.max_handshakes || live.size() >= env->options.max_connections;
        if (!retried) {
            // Silence would leave a guest who shares its address with a flood (behind one NAT,
            // or forged) waiting on its own retransmissions; a Retry costs no state, and its
            // token lets the guest past the per-source bound and into a full table.
            ask_for_retry = full ||
                            count_of(handshakes_by_source, source) >= env->options.max_handshakes_per_source ||
                            handshaking >= env->options.retry_above;
        } else if (count_of(proved_handshakes_by_source, source) >= env->options.max_proved_handshakes_per_source) {
            // Its source holds its share: it takes no other source's place, only that of one of
            // its own handshakes that has stalled or gone on longer than a real one does.
            replaced = take_slow_handshake(source);
            if (!replaced) {
                env->stats.refused_new.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        } else if (full) {
            replaced = take_stalled_handshake();
            if (!replaced && handshaking < env->options.max_handshakes) replaced = take_unadmitted();
            if (!replaced) {
                env->stats.refused_new.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
    }
    if (ask_for_retry) {
        answer_with_retry(hd, from);
        return;
    }
    if (replaced) {
        // It leaves the table, keeping only its close, before the newcomer comes in: the table
        // never holds more than its bound. The lock waits for whatever its strand is doing.
        std::lock_guard lock(replaced->mutex);
        replaced->give_way();
    }
    auto made = ConnCore::make_server(shared_from_this(), hd, from, retried ? &*retried : nullptr);
    if (!made) {
        logging::warn(target, "could not start a QUIC connection", {logging::field("error", made.error().to_string())});
        return;
    }
    c = made.take();
    {
        std::lock_guard lock(routes_mutex);
        if (closed || live.size() >= env->options.max_connections) return;  // closed, or a connection opened meanwhile
        ++handshaking;
        ++handshake_counts(retried.has_value())[source];
        incoming_handshakes.emplace(c->id, Incoming{{c, Clock::now()}, retried.has_value()});
        join_table(c);
        for (const auto& k : c->route_keys) routes[k] = c;
    }
    c->enqueue(data, from);
}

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

void EndpointCore::forget(const std::shared_ptr<ConnCore>& c, const std::vector<std::string>& keys,
                          bool was_handshaking) {
    {
        std::lock_guard lock(routes_mutex);
        for (const auto& k : keys) {
            auto it = routes.find(k);
            if (it != routes.end() && it->second == c) routes.erase(it);
        }
    }
    leave_table(c, was_handshaking);
}

void EndpointCore::leave_table(const std::shared_ptr<ConnCore>& c, bool was_handshaking) {
    std::lock_guard lock(routes_mutex);
    live.erase(c);
    if (was_handshaking) uncount_handshake(*c);
    uncount_unadmitted(*c);
}

void EndpointCore::handshake_done(const ConnCore& c) {
    std::lock_guard lock(routes_mutex);
    uncount_handshake(c);
}

bool EndpointCore::established(const std::shared_ptr<ConnCore>& c) {
    std::shared_ptr<ConnCore> replaced;
    {
        std::lock_guard lock(routes_mutex);
        const std::string source = source_key(c->remote);
        const auto now = Clock::now();
        if (count_of(unadmitted_by_source, source) >= env->options.max_unadmitted_per_source) {
            // A real guest says who it is as soon as its handshake finishes: one of its address
            // that has waited longer than that is not one, and gives way.
            const auto chosen = longest_waiting_of(unadmitted, source, now - env->options.give_way_after,
                                                   [](const Waiting&) { return true; });
            if (chosen == unadmitted.end()) {
                env->stats.refused_new.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            replaced = take_unadmitted(chosen);
        }
        ++unadmitted_by_source[source];
        unadmitted.emplace(c->id, Waiting{c, now});
    }
    if (replaced) {
        asio::post(replaced->strand, [replaced] {
            std::lock_guard lock(replaced->mutex);
            replaced->give_way();
        });
    }
    return true;
}

void EndpointCore::admit(const ConnCore& c) {
    std::lock_guard lock(routes_mutex);
    uncount_unadmitted(c);
}

void EndpointCore::uncount_unadmitted(const ConnCore& c) {
    auto it = unadmitted.find(c.id);
    if (it == unadmitted.end()) return;  // admitted, replaced, or never counted
    unadmitted.erase(it);
    uncount(unadmitted_by_source, c.remote);
}

void EndpointCore::uncount_handshake(const ConnCore& c) {
    if (c.server) {
        auto it = incoming_handshakes.find(c.id);
        if (it == incoming_handshakes.end()) return;  // replaced: counted no more
        uncount(handshake_counts(it->second.proved), c.remote);
        incoming_handshakes.erase(it);
    }
    if (handshaking > 0) --handshaking;
}

std::shared_ptr<ConnCore> EndpointCore::take_stalled_handshake() {
    // Only handshakes whose peer has sent nothing at the handshake level give way. Taking the
    // oldest of all would end a guest's handshake that began just before a burst of proved
    // Initials and is only waiting for the reply on its way.
    const auto chosen = oldest_of_busiest_source(
        incoming_handshakes, [](const Incoming& i) { return !i.conn->progressed.load(std::memory_order_relaxed); });
    return chosen == incoming_handshakes.end() ? nullptr : take_handshake(chosen);
}

std::shared_ptr<ConnCore> EndpointCore::take_slow_handshake(const std::string& source) {
    // One whose peer has answered at the handshake level and not finished has stalled: a real
    // guest finishes with that same flight. Else one that has gone on longer than a real
    // handshake does, a few round trips from its proved Initial. A handshake still waiting for
    // its peer's first answer does not give way before that: a guest's, begun just before a
    // burst of newcomers from its address, outlasts the burst.
    auto chosen = longest_waiting_of(incoming_handshakes, source, Clock::now(), [](const Incoming& i) {
        return i.proved && i.conn->progressed.load(std::memory_order_relaxed);
    });
    if (chosen == incoming_handshakes.end()) {
        chosen = longest_waiting_of(incoming_handshakes, source, Clock::now() - env->options.give_way_after,
                                    [](const Incoming& i) { return i.proved; });
    }
    return chosen == incoming_handshakes.end() ? nullptr : take_handshake(chosen);
}

std::shared_ptr<ConnCore> EndpointCore::take_handshake(std::map<SessionId, Incoming>::iterator chosen) {
    auto conn = std::move(chosen->second.conn);
    uncount(handshake_counts(chosen->second.proved), conn->remote);
    incoming_handshakes.erase(chosen);
    if (handshaking > 0) --handshaking;
    env->stats.handshakes_replaced.fetch_add(1, std::memory_order_relaxed);
    return conn;
}

std::shared_ptr<ConnCore> EndpointCore::take_unadmitted() {
    const auto chosen = oldest_of_busiest_source(unadmitted, [](const Waiting&) { return true; });
    return chosen == unadmitted.end() ? nullptr : take_unadmitted(chosen);
}

std::shared_ptr<ConnCore> EndpointCore::take_unadmitted(std::map<SessionId, Waiting>::iterator chosen) {
    auto conn = std::move(chosen->second.conn);
    unadmitted.erase(chosen);
    uncount(unadmitted_by_source, conn->remote);
    env->stats.connections_replaced.fetch_add(1, std::memory_order_relaxed);
    return conn;
}

void EndpointCore::uncount(SourceCounts& counts, const Address& from) {
    auto it = counts.find(source_key(from));
    if (it == counts.end()) return;
    if (--it->second == 0) counts.erase(it);
}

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
            c->close_app(0, busy_reason);
        });
        return;
    }
    backlog.push_back(std::move(c));
}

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

// ---- Accepting and connecting

void start_accept(const std::shared_ptr<EndpointCore>& e, Completion<Result<Connection>> done,
                  asio::cancellation_slot slot) {
    const std::uint64_t op = next_op_id.fetch_add(1);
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
                if (c->dead() && !e->env->options.deliver_closed) continue;
                h = c->current_handle();
            }
            done(EndpointCore::wrap(std::move(h)));
            return;
        }
        e->acceptors.push_back(EndpointCore::AcceptOp{op, std::move(done)});
    });
}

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
        e->join_table(c);
        ++e->handshaking;
        for (const auto& k : c->route_keys) e->routes[k] = c;
    }
    asio::post(c->strand, [c, op, done = std::move(done)]() mutable {
        std::lock_guard lock(c->mutex);
        c->connect_done = std::move(done);
        c->after_io();
    });
}

}  // namespace ombrafell_stream::net::endpoint::detail
