// Connections: making a server's or a client's connection, the ngtcp2 callbacks that feed a
// connection's streams, and the operations started from a Connection (opening and accepting
// streams, waiting for the end).
#include "stream/net/endpoint/internal.hpp"

namespace ombrafell_stream::net::endpoint::detail {

// ---- ngtcp2 callbacks

namespace {

ConnCore* core_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

// Ignoring data for a stream that is not in `streams` (unknown, or already closed and erased) is
// not an error: returning 0 keeps the connection going. While nobody reads, the flow-control
// credit is not returned here.
int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                        void* user_data, void*) {
    // `user_data` is the ConnCore pointer handed to ngtcp2_conn_server_new or
    // ngtcp2_conn_client_new as `c.get()`, so the cast recovers the connection whose callback this
    // is.
    ConnCore* c = core_of(user_data);
    auto s = c->stream(sid);
    if (!s) return 0;
    if (s->read_stopped) {
        // Nobody reads: give the credit straight back.
        ngtcp2_conn_extend_max_offset(c->conn, len);
        ngtcp2_conn_extend_max_stream_offset(c->conn, sid, len);
    } else if (len > 0) {
        // The bytes are copied into a chunk of their own, and `buffered` adds up their count; the
        // pointer ngtcp2 passes is not kept past the callback.
        s->received.emplace_back(data, data + len);
        s->buffered += len;
    }
    // A FIN can arrive with zero bytes, so it is checked apart from the length, and also on a
    // stream whose reading was stopped.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    // `touched` is updated on every path, including zero-length and stopped streams, so a FIN
    // alone still marks the stream as changed.
    c->touched.insert(s);
    return 0;
}

// `offset + len` is the end of the acknowledged range: for example, offset 1000 and length 200
// report that everything below byte 1200 has been acknowledged.
int cb_acked_stream_data_offset(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    if (auto s = c->stream(sid)) s->on_acked(offset + len);
    return 0;
}

// Only bidirectional streams get a StreamCore. Unidirectional ones are refused anyway, since the
// transport parameters allow none. A new stream is both routed by id and queued in `incoming` for
// async_accept_bi.
int cb_stream_open(ngtcp2_conn*, int64_t sid, void* user_data) {
    ConnCore* c = core_of(user_data);
    if (!ngtcp2_is_bidi_stream(sid)) return 0;
    auto s = std::make_shared<StreamCore>();
    s->id = sid;
    c->streams[sid] = s;
    c->incoming.push_back(s);
    return 0;
}

// The StreamCore leaves `streams` here, so later callbacks for this id find nothing. It stays
// reachable through `touched` and through any Stream handles.
int cb_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t code, void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    auto s = c->stream(sid);
    if (s) {
        s->closed = true;
        // A close without a FIN and without an earlier reset is recorded as a reset: the
        // application code if the peer gave one, else 0. An earlier code is never overwritten.
        if (!s->fin_received && !s->reset_code) {
            s->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
        }
        // Bytes queued but unsent, or a FIN asked for but not sent, turn into a write error. The
        // first write error already recorded is kept.
        if (s->sent < s->total || (s->fin_requested && !s->fin_sent)) {
            if (!s->write_error) s->write_error = Error("the stream was closed before everything was sent");
        }
        c->touched.insert(s);
        c->streams.erase(sid);
    }
    // Each peer-opened bidirectional stream that closes lets the peer open one more, which keeps
    // its concurrent count at the `max_bidi_streams` granted at the start.
    if (!ngtcp2_conn_is_local_stream(conn, sid) && ngtcp2_is_bidi_stream(sid)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    return 0;
}

int cb_stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    if (auto s = c->stream(sid)) {
        // A reset replaces any code already recorded, unlike the close path above.
        s->reset_code = code;
        c->touched.insert(s);
    }
    return 0;
}

int cb_stream_stop_sending(ngtcp2_conn*, int64_t, uint64_t, void*, void*) { return 0; }

int cb_extend_max_stream_data(ngtcp2_conn*, int64_t sid, uint64_t, void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    // New stream credit from the peer: the stream goes back into the send queue, so writes blocked
    // on flow control can move on.
    if (auto s = c->stream(sid)) c->queue_send(s);
    return 0;
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void*) { return 0; }

int cb_handshake_completed(ngtcp2_conn*, void* user_data) {
    ConnCore* c = core_of(user_data);
    // An ALPN mismatch fails the handshake with the no_application_protocol TLS alert. The
    // connection then ends with a transport error of 0x100 plus that alert.
    if (!tls::alpn_matches(c->tls, c->env->options.alpn)) {
        ngtcp2_conn_set_tls_alert(c->conn, GNUTLS_A_NO_APPLICATION_PROTOCOL);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->handshake_completed = true;
    c->peer = tls::read_peer_identity(c->tls);
    // A server's handshake counts as confirmed once it completes. A client's only counts when the
    // handshake_confirmed callback fires, which is why async_connect fails on a refused
    // certificate.
    if (c->server) c->handshake_confirmed_now = true;
    return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user_data) {
    ConnCore* c = core_of(user_data);
    if (!c->server) c->handshake_confirmed_now = true;
    return 0;
}

void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// Each extra connection id gets a stateless reset token derived from the endpoint's
// `reset_secret`. Its route is added only after the token succeeds, and only while the endpoint
// still exists.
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

// The route is removed from the endpoint and from `route_keys` together, so the two stay in step.
int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    ConnCore* c = core_of(user_data);
    const std::string key = cid_key(cid->data, cid->datalen);
    if (auto e = c->ep.lock()) e->remove_route(key);
    std::erase(c->route_keys, key);
    return 0;
}

}  // namespace

// Only a server handles the client's first Initial, and only a client sends the first Initial and
// handles a Retry. All the other callbacks are shared by both sides.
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

// ---- Making connections

namespace {

// Unidirectional streams get neither credit nor a count. Bidirectional streams get `stream_window`
// in each direction, within `connection_window` overall.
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

// `retried` is non-null when this Initial returned a Retry token. In that case `original_dcid` is
// the id from the client's first Initial and `retry_scid` is this Initial's destination id. The
// client checks these transport parameters against what it sent.
Result<std::shared_ptr<ConnCore>> ConnCore::make_server(const std::shared_ptr<EndpointCore>& ep,
                                                        const ngtcp2_pkt_hd& hd, const Address& from,
                                                        const ngtcp2_cid* retried) {
    auto c = std::make_shared<ConnCore>(ep, true, from);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    base_settings(settings, params);
    settings.handshake_timeout = nanos(ep->env->options.handshake_timeout);
    if (retried != nullptr) {
        settings.token = hd.token;
        params.original_dcid = *retried;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = hd.dcid;
    }
    params.stateless_reset_token_present = 1;

    std::uint8_t scid_bytes[cid_length];
    random_bytes(scid_bytes, sizeof scid_bytes);
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, scid_bytes, sizeof scid_bytes);
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->env->reset_secret.data(),
                                                     ep->env->reset_secret.size(), &scid) != 0) {
        return Error("could not make a stateless reset token");
    }

    // The local side of the path points into the ConnCore's own `local_ss`, so the path stays
    // valid as long as the connection does.
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local_ss), c->local_len},
                     {const_cast<ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size())},
                     nullptr};
    const ngtcp2_callbacks cb = callbacks(true);
    // The peer's source id becomes this side's destination id. The version is taken from the
    // Initial's header.
    if (int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                                        nullptr, c.get());
        rv != 0) {
        return Error(ngtcp2_strerror(rv)).context("creating a QUIC connection");
    }
    tls::SessionSettings ts{true, ep->env->options.alpn, {}};
    auto session = tls::new_session(ts, *ep->env->credentials, &c->ref);
    // An error returned from here on discards `c`, and with it the new ngtcp2 connection.
    if (!session) return std::move(session).error();
    c->tls = *session;
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    ngtcp2_conn_set_keep_alive_timeout(c->conn, nanos(tls::transport()->keep_alive_interval));

    // Both the destination id the client chose and this side's own source id are routed: ngtcp2
    // hands neither to `get_new_connection_id`, so they are recorded here.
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
    // Only the client names a server to TLS; the server's SessionSettings leave it empty.
    tls::SessionSettings ts{false, ep->env->options.alpn, ep->env->options.server_name};
    auto session = tls::new_session(ts, *ep->env->credentials, &c->ref);
    if (!session) return std::move(session).error();
    c->tls = *session;
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    ngtcp2_conn_set_keep_alive_timeout(c->conn, nanos(tls::transport()->keep_alive_interval));
    // A client is reached only through its own source id; the destination id it chose is not
    // routed.
    c->route_keys.push_back(cid_key(scid.data, scid.datalen));
    return c;
}

// ---- Operations on a connection

void start_open(const std::shared_ptr<ConnHandle>& h, Completion<Result<Stream>> done, asio::cancellation_slot slot) {
    // The op id pairs the cancel handler with the queued entry. If the entry has already been
    // served or failed, the search finds nothing and cancelling does nothing.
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
    // Capturing `h` keeps the handle alive until the posted work has run. The mutex guards state
    // that handle methods read from other threads.
    asio::post(c->strand, [c, h, op, done = std::move(done)]() mutable {
        std::lock_guard lock(c->mutex);
        // A connection with no ngtcp2 state yet, or one already dead, fails at once with the
        // connection's own error instead of queuing.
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
        // Streams the peer opened before the connection ended can still be accepted: it fails only
        // when nothing is left in `incoming`.
        if (c->incoming.empty() && c->dead()) {
            done(c->dead_error());
            return;
        }
        c->stream_acceptors.push_back(ConnCore::StreamOp{op, std::move(done)});
        c->after_io();
    });
}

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
                // Cancelling is not an error for a close waiter: it completes with the close info
                // known so far, or a default CloseInfo (application, code 0) when there is none.
                d(c->close_info.value_or(CloseInfo{}));
                return;
            }
        }
    });
    asio::post(c->strand, [c, h, op, done = std::move(done)]() mutable {
        std::lock_guard lock(c->mutex);
        // A dead connection without close info yet is still queued, so the waiter hears how it
        // ended once that is known.
        if (c->state == ConnCore::State::closed || (c->dead() && c->close_info)) {
            // Closing or draining counts as ended for the waiter.
            done(*c->close_info);
            return;
        }
        c->close_waiters.push_back(ConnCore::CloseWaiter{op, std::move(done)});
    });
}

}  // namespace ombrafell_stream::net::endpoint::detail
