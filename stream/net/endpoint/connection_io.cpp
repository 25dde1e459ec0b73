// A connection's I/O, always under its mutex and on its strand (but for giving way to a
// newcomer, which the endpoint's routing does on its own strand): datagrams in, packets out
// within the congestion controller's quantum, handing data and completions to the waiting
// operations, the library's timer, and the ways a connection ends (closing, draining, closed).
#include <fmt/format.h>

#include "stream/log.hpp"
#include "stream/net/endpoint/internal.hpp"

namespace ombrafell_stream::net::endpoint::detail {

// Runs one QUIC connection's traffic through ngtcp2. Datagrams queued by the endpoint reach the
// library in on_inbox, and expiries reach it in on_timer; both end in after_io, which settles the
// handshake, stream waiters, reads and writes, then writes packets and re-arms the timer. write
// packs stream data into packets within the send quantum and yields the strand after a bounded
// burst. Closing runs through close_with (our close packet, then a closing period), enter_draining
// (the peer's close) and finish (closed, waiters failed, routes forgotten). Each outgoing packet
// is counted, and one the socket refuses is only logged.
void ConnCore::send_packet(std::span<const std::uint8_t> data, const ngtcp2_addr& to) {
    Address dest;
    std::memcpy(dest.data(), to.addr, std::min<std::size_t>(to.addrlen, dest.capacity()));
    dest.resize(to.addrlen);
    env->count_sent(data);
    if (auto st = env->sock.try_send(data, dest); !st) {
        logging::debug(target, "sending a QUIC packet failed", {logging::field("error", st.error().to_string())});
    }
}

void ConnCore::on_inbox() {
    std::deque<Datagram> batch;
    {
        std::lock_guard lock(inbox_mutex);
        // The swap lets enqueue keep filling the inbox while this batch is processed, and clearing
        // the flag makes the next enqueue post a fresh on_inbox.
        batch.swap(inbox);
        inbox_scheduled = false;
    }
    std::lock_guard lock(mutex);
    for (auto& d : batch) {
        // Once draining or closed, the rest of the batch is dropped unanswered.
        if (state == State::closed || state == State::draining) break;
        if (state == State::closing) {
            // Answer the peer with our close again, less often as it insists.
            ++packets_since_close;
            // n & (n - 1) is zero only when n is a power of two, so the close is repeated on the
            // peer's 1st, 2nd, 4th, 8th… packet: for n = 3, 3 & 2 = 2 and nothing is sent.
            if (!close_packet.empty() && (packets_since_close & (packets_since_close - 1)) == 0) {
                // The repeated close goes to whatever address this datagram came from.
                ngtcp2_addr to{const_cast<ngtcp2_sockaddr*>(d.from.data()), static_cast<ngtcp2_socklen>(d.from.size())};
                send_packet(close_packet, to);
            }
            continue;
        }
        // The local side is the endpoint's bound address copied at construction; the remote side
        // is the datagram's source, so the library sees any change of peer address.
        ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_ss), local_len},
                         {const_cast<ngtcp2_sockaddr*>(d.from.data()), static_cast<ngtcp2_socklen>(d.from.size())},
                         nullptr};
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, d.bytes.data(), d.bytes.size(), now_ts());
        // Any error ends the batch: the remaining datagrams are dropped, because the connection is
        // now closing, draining or closed.
        if (rv != 0) {
            // The peer sent its own close: no packet is sent back, and only the draining period
            // remains.
            if (rv == NGTCP2_ERR_DRAINING) {
                enter_draining();
            } else if (rv == NGTCP2_ERR_DROP_CONN) {
                // The library asks to drop the connection silently, so it is finished with no
                // close packet.
                finish(CloseInfo{CloseInfo::Kind::transport, false, NGTCP2_INTERNAL_ERROR, "connection dropped"});
            } else {
                fail_library(rv);
            }
            break;
        }
    }
    // Runs even after an error, so waiters learn of the close and the timer is re-armed.
    after_io();
}

void ConnCore::on_timer() {
    std::lock_guard lock(mutex);
    // In these states the timer marks only the end of the closing or draining period.
    if (state == State::closing || state == State::draining) {
        if (Clock::now() < closing_until) {
            arm_timer();  // a wait set before the close
            return;
        }
        // close_info was set when the close began, so finish keeps that reason.
        finish(*close_info);
        return;
    }
    if (state == State::closed || conn == nullptr) return;
    // The library runs its own timeouts here; an idle close or handshake timeout ends the
    // connection with no close packet, and any other error sends one through fail_library.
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

void ConnCore::arm_timer() {
    if (state == State::closed) return;
    // The closing period has a fixed deadline that the library's expiry no longer drives.
    if (state == State::closing || state == State::draining) {
        timer.expires_at(closing_until);
    } else {
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
        // UINT64_MAX means the library has nothing timed pending, so any earlier wait is
        // cancelled.
        if (expiry == UINT64_MAX) {
            timer.cancel();
            return;
        }
        const ngtcp2_tstamp now = now_ts();
        // An expiry already past gives a zero wait, so the timer fires at once. Setting the expiry
        // cancels the wait armed before, so only one handler is ever pending.
        timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    }
    // The handler's shared_ptr keeps the connection alive until the wait ends; a cancelled wait
    // carries an error code and does not call on_timer.
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (!ec) self->on_timer();
    });
}

void ConnCore::write() {
    if (conn == nullptr || dead()) return;
    const ngtcp2_tstamp ts = now_ts();
    std::uint8_t buf[socket::receive_buffer_bytes];
    // A packet never exceeds the path's maximum UDP payload or the stack buffer.
    const std::size_t limit = std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), sizeof buf);
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    // With a quantum of 14520 and a limit of 1452, a burst is 10 packets. A quantum smaller than
    // one packet still allows 1, and no burst exceeds max_packets_per_write.
    const std::size_t max_packets = std::clamp<std::size_t>(quantum / std::max<std::size_t>(limit, 1), 1,
                                                            max_packets_per_write);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::size_t packets = 0;
    std::size_t candidate = 0;
    // A copy of the queue, walked in order by candidate, so inserts into touched or the queue
    // during the loop cannot disturb the walk.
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
        // With no stream (sid -1), the library writes only acknowledgements and control frames.
        if (s) {
            sid = s->id;
            nvec = s->unsent_vectors(vecs, 16);
            for (std::size_t i = 0; i < nvec; ++i) offered += vecs[i].len;
            // FIN rides along only if this call offers every byte up to total: with 100 sent, 50
            // offered and total 150, FIN is set.
            fin = s->fin_requested && !s->fin_sent && s->sent + offered == s->total;
        }
        // FLAG_MORE makes the library return WRITE_MORE while the packet still has room, so frames
        // of several streams share one packet.
        const uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        ngtcp2_ssize written = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, limit, &written, flags, sid,
                                                         vecs, nvec, ts);
        if (n < 0) {
            switch (n) {
                // The stream is out of flow-control credit; the next stream is tried and nothing
                // is consumed.
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                    ++candidate;
                    continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    // The write side is gone. The recorded error makes service fail this stream's
                    // pending writes, and wants_to_send turns false.
                    if (s && !s->write_error) s->write_error = Error("the peer stopped reading the stream");
                    if (s) touched.insert(queue[candidate]);
                    ++candidate;
                    continue;
                // The packet is not yet full: the bytes taken are counted, and the loop keeps
                // filling it.
                case NGTCP2_ERR_WRITE_MORE:
                    if (s && written >= 0) {
                        s->sent += static_cast<std::uint64_t>(written);
                        if (fin && s->sent == s->total) s->fin_sent = true;
                        touched.insert(queue[candidate]);
                        // Nothing was taken and there is no FIN to send, so moving on avoids
                        // offering the same stream forever.
                        if (written == 0 && !fin) ++candidate;
                    } else {
                        ++candidate;
                    }
                    continue;
                default:
                    // Any other error is fatal and closes the connection with a transport error.
                    fail_library(static_cast<int>(n));
                    return;
            }
        }
        // written is the stream bytes packed into this packet, or -1 if none were.
        if (s && written >= 0) {
            s->sent += static_cast<std::uint64_t>(written);
            if (fin && s->sent == s->total) s->fin_sent = true;
            touched.insert(queue[candidate]);
        }
        // Zero bytes means nothing more can go out now, because there is no data or the congestion
        // window is full.
        if (n == 0) break;
        // The packet goes to the address the library chose for it.
        send_packet(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), ps.path.remote);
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
    // Records the send time for the library's pacing, after every call whether or not packets went
    // out.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    // Keep only the streams that still have something to send.
    std::deque<std::shared_ptr<StreamCore>> keep;
    for (auto& s : send_queue) {
        if (s->wants_to_send()) {
            keep.push_back(s);
        } else {
            // The flag is cleared so that queue_send can add the stream again once it has more to
            // send.
            s->in_send_queue = false;
        }
    }
    send_queue.swap(keep);
}

void ConnCore::service(StreamCore& s) {
    // Reads.
    if (s.read) {
        auto& op = *s.read;
        std::size_t consumed = 0;
        // Only the room left in the reader's buffer is filled from the buffered data.
        if (op.filled < op.buffer.size() && s.buffered > 0) {
            consumed = s.take(op.buffer.data() + op.filled, op.buffer.size() - op.filled);
            op.filled += consumed;
        }
        // Consumed bytes return credit to the peer, for the stream unless the library has already
        // let go of it, and for the connection. after_io's write then announces the new limits.
        if (consumed > 0 && conn != nullptr && !dead()) {
            if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, consumed);
            ngtcp2_conn_extend_max_offset(conn, consumed);
        }
        std::optional<Result<std::size_t>> result;
        // An exact read needs its whole buffer: with 6 of 10 bytes filled it keeps waiting. Any
        // other read completes on one byte, or at once for an empty buffer.
        const bool satisfied = op.exact ? op.filled == op.buffer.size() : (op.filled > 0 || op.buffer.empty());
        if (satisfied) {
            result = op.filled;
        } else if (s.reset_code) {
            result = Error(fmt::format("the peer reset the stream (code {})", *s.reset_code));
        } else if (s.fin_received && s.buffered == 0) {
            // At the end of the stream, an exact read that is still short fails, while a partial
            // read reports 0 as end of stream.
            if (op.exact) {
                result = Error("the stream ended");
            } else {
                result = std::size_t{0};
            }
        } else if (dead()) {
            result = dead_error();
        }
        if (result) {
            // The operation is moved out and the slot cleared before its completion runs, so the
            // completion can start the next read.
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
        // w.end is the stream offset just past this write's bytes. With end 300, the write
        // completes once 300 bytes are handed to the library and its FIN, if asked, has gone out;
        // acknowledgement is not awaited.
        const bool sent = s.sent >= w.end && (!w.fin || s.fin_sent);
        if (sent) {
            auto done = std::move(w.done);
            s.writes.pop_front();
            done(Status{});
            continue;
        }
        // Once the stream or the connection failed, this and every later write fail with that
        // error.
        if (s.write_error || dead()) {
            Error e = s.write_error ? *s.write_error : dead_error();
            auto done = std::move(w.done);
            s.writes.pop_front();
            done(std::move(e));
            continue;
        }
        // Writes complete in order, so the first unfinished one holds back the rest.
        break;
    }
}

void ConnCore::after_io() {
    if (state == State::closed && conn == nullptr) return;
    // A finished handshake: hand the connection over.
    if (handshake_confirmed_now && state == State::handshaking) {
        handshake_confirmed_now = false;
        state = State::established;
        auto e = ep.lock();
        // The endpoint's handshake count is released exactly once.
        if (counted_handshake) {
            counted_handshake = false;
            if (e) e->handshake_done(*this);
        }
        // The endpoint refuses an established incoming connection when its source has no room
        // left; it is then closed as busy.
        if (server && e && !e->established(shared_from_this())) {
            // Its source holds as many connections not yet admitted as it may.
            close_app(0, busy_reason);
        } else if (server) {
            env->stats.connections_accepted.fetch_add(1, std::memory_order_relaxed);
            // The accept queue lives on the endpoint's strand, so delivery is posted there.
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
        // The peer's stream limit is reached; this opener and the rest wait for it to rise.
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
    // Any waiter still pending on a dead connection fails now.
    if (dead()) fail_everything();
    arm_timer();
}

void ConnCore::fail_everything() {
    // service sees dead() and fails each stream's pending read and writes with this error.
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
    // Close waiters are answered only when a close reason exists.
    if (close_info) {
        for (auto& w : close_waiters) w.done(*close_info);
        close_waiters.clear();
    }
}

void ConnCore::close_with(const ngtcp2_connection_close_error& ccerr, CloseInfo info) {
    // A connection closes once; later calls do nothing.
    if (dead() || conn == nullptr) return;
    if (!handshake_completed && server) env->stats.handshakes_failed.fetch_add(1, std::memory_order_relaxed);
    close_info = std::move(info);
    state = State::closing;
    // The period is measured from the current probe timeout, as closing_period_end explains.
    closing_until = closing_period_end();
    std::uint8_t buf[socket::receive_buffer_bytes];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // The packet is kept in close_packet so on_inbox can repeat it to a peer that keeps sending.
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

void ConnCore::close_app(std::uint64_t code, std::string reason) {
    // The reason is cut to max_reason_bytes before it is sent or stored.
    if (reason.size() > max_reason_bytes) reason.resize(max_reason_bytes);
    if (dead() || conn == nullptr) return;
    if (state == State::handshaking) {
        // Before the handshake an application close cannot be sent as such; say "no error".
        ngtcp2_connection_close_error ccerr;
        // The peer sees a transport close with no error, while the local CloseInfo keeps the
        // application's code and reason.
        ngtcp2_connection_close_error_default(&ccerr);
        close_with(ccerr, CloseInfo{CloseInfo::Kind::application, false, code, reason});
        return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    close_with(ccerr, CloseInfo{CloseInfo::Kind::application, false, code, reason});
}

void ConnCore::fail_library(int liberr) {
    ngtcp2_connection_close_error ccerr;
    // A TLS alert takes precedence, so the peer gets a crypto error naming that alert instead of
    // the library's internal error.
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    if (alert != 0) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    logging::debug(target, "QUIC connection failed",
                   {logging::field("error", ngtcp2_strerror(liberr)), logging::field("alert", unsigned(alert)),
                    logging::field("peer", socket::address_text(remote))});
    // The code stored is the one sent, so CloseInfo::error can recover an alert from the crypto
    // range.
    close_with(ccerr, CloseInfo{CloseInfo::Kind::transport, false, ccerr.error_code, ngtcp2_strerror(liberr)});
}

void ConnCore::enter_draining() {
    ngtcp2_connection_close_error ccerr;
    // The peer's close, as the library received it, fills a CloseInfo marked by_peer.
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    CloseInfo info;
    info.by_peer = true;
    info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::application
                                                                                : CloseInfo::Kind::transport;
    info.code = ccerr.error_code;
    if (ccerr.reason && ccerr.reasonlen) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    // A server's handshake that ends here counts as failed.
    if (!handshake_completed && server) env->stats.handshakes_failed.fetch_add(1, std::memory_order_relaxed);
    close_info = std::move(info);
    state = State::draining;
    closing_until = closing_period_end();
    // after_io, which follows on_inbox, services these streams and, since the connection is now
    // dead, fails every waiter.
    for (auto& [sid, s] : streams) touched.insert(s);
}

Clock::time_point ConnCore::closing_period_end() const {
    // Three probe timeouts as they stand now: what comes later does not stretch the period.
    return Clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn));
}

void ConnCore::give_way() {
    if (state == State::handshaking) {
        // Its peer never finished the handshake; a real one that does later starts again with
        // its token.
        finish(CloseInfo{CloseInfo::Kind::handshake_timeout, false, 0, {}});
    } else {
        // An established connection tells its peer that the host is busy.
        close_app(0, busy_reason);
    }
    keep_only_close();
}

void ConnCore::keep_only_close() {
    // What repeating the close needs is its packet and the ids it is routed by; the rest goes.
    for (auto& [sid, s] : streams) {
        s->discard_received();
        s->unacked.clear();
    }
    streams.clear();
    send_queue.clear();
    incoming.clear();
    touched.clear();
    // With conn null, the guards in write, service and close_app keep every later call away from
    // the library.
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (tls) gnutls_deinit(tls);
    tls = nullptr;
    peer = {};
    // A handshake ended by finish has already been forgotten by the endpoint.
    if (state == State::closed) return;  // it has left already
    // The period is capped: a close due 5 s from now ends after 3 s instead.
    closing_until = std::min(closing_until, Clock::now() + replaced_closing_limit);
    // counted_handshake is passed once and cleared, so the handshake is never uncounted twice.
    if (auto e = ep.lock()) e->leave_table(shared_from_this(), counted_handshake);
    counted_handshake = false;
    arm_timer();
}

void ConnCore::finish(CloseInfo info) {
    if (state == State::closed) return;
    // A reason set by close_with or enter_draining is kept over the one given here.
    if (!close_info) close_info = std::move(info);
    // Closing and draining connections were counted when they closed, so only a handshake ending
    // here adds a failure.
    if (!handshake_completed && server && state == State::handshaking) {
        env->stats.handshakes_failed.fetch_add(1, std::memory_order_relaxed);
    }
    state = State::closed;
    timer.cancel();
    for (auto& [sid, s] : streams) touched.insert(s);
    for (auto& s : send_queue) touched.insert(s);
    // With the state now closed, service fails every stream's pending operations.
    for (auto& s : touched) service(*s);
    touched.clear();
    fail_everything();
    // The endpoint drops this connection's routes, and its handshake count if it still has one.
    if (auto e = ep.lock()) e->forget(shared_from_this(), route_keys, counted_handshake);
    counted_handshake = false;
}

}  // namespace ombrafell_stream::net::endpoint::detail
