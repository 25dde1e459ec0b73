// Streams: the buffers of a stream's two sides, the handles that the public Connection and
// Stream hold (the last one going closes or finishes what it held), and reads and writes.
#include "stream/net/endpoint/internal.hpp"

namespace ombrafell_stream::net::endpoint::detail {

// ---- Buffers

std::size_t StreamCore::unsent_vectors(ngtcp2_vec* vecs, std::size_t max) const {
    // Chunks in unacked lie end to end from stream offset unacked_base. A chunk wholly at or
    // before `sent` is skipped, and the chunk that straddles `sent` is cut to begin there.
    // Example: base 100, chunks of 50 and 30, sent 120 give {chunk0+20, len 30} and {chunk1, len
    // 30}. The vectors point into chunks still owned by unacked, and at most `max` are filled.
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

void StreamCore::on_acked(std::uint64_t up_to) {
    // max() keeps an older, lower acknowledgement from moving `acked` backwards.
    acked = std::max(acked, up_to);
    // Only chunks ending at or before `acked` are freed. With base 100, chunks of 50 and 30 and
    // acked 160, the first chunk is popped (base becomes 150) and the second stays until 180 is
    // acked.
    while (!unacked.empty() && unacked_base + unacked.front().size() <= acked) {
        unacked_base += unacked.front().size();
        unacked.pop_front();
    }
}

std::size_t StreamCore::take(std::uint8_t* out, std::size_t max) {
    std::size_t n = 0;
    // received_head is the read position inside the front chunk. A chunk is popped only once it
    // has been fully copied, so a short `max` can leave the rest for the next call.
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
    // `buffered` counts the bytes held in `received` and falls by exactly the bytes copied.
    buffered -= n;
    return n;
}

std::size_t StreamCore::discard_received() {
    // Returns the byte count so the caller can hand that much flow-control credit back to the
    // peer.
    const std::size_t n = buffered;
    received.clear();
    received_head = 0;
    buffered = 0;
    return n;
}

// ---- Handles

ConnHandle::~ConnHandle() {
    // The last handle: close with code 0 and no reason.
    auto c = core;
    // Copying `core` into the task keeps the connection alive after this handle is gone. The close
    // runs on the connection's strand, under its mutex.
    asio::post(c->strand, [c] {
        std::lock_guard lock(c->mutex);
        c->close_app(0, "");
    });
}

StreamHandle::~StreamHandle() {
    auto c = conn->core;
    auto s = stream;
    asio::post(c->strand, [c, s] {
        std::lock_guard lock(c->mutex);
        // With no connection, or a dead one, nothing is sent and the received bytes stay buffered.
        if (c->conn == nullptr || c->dead()) return;
        if (!s->closed) {
            // Finishes the send side unless it was already finished or a write failed, then queues
            // the stream so the FIN goes out.
            if (!s->fin_requested && !s->write_error) {
                s->fin_requested = true;
                c->queue_send(s);
            }
            // Asks the peer to stop sending, unless the peer has already finished or reset its
            // side.
            if (!s->fin_received && !s->reset_code) {
                ngtcp2_conn_shutdown_stream_read(c->conn, s->id, 0);
            }
        }
        s->read_stopped = true;
        const std::size_t dropped = s->discard_received();
        // Bytes that no one will read still return their flow-control credit, so the peer's
        // connection window is not used up by them.
        if (dropped > 0) ngtcp2_conn_extend_max_offset(c->conn, dropped);
        c->after_io();
    });
}

// ---- Reads and writes

void start_read(const std::shared_ptr<StreamHandle>& h, std::span<std::uint8_t> buffer, Completion<Status> exact,
                Completion<Result<std::size_t>> some, asio::cancellation_slot slot) {
    auto c = h->conn->core;
    auto s = h->stream;
    // Each operation gets its own id, so a late cancellation cannot complete a newer read on the
    // same stream.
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
    // Only the span is stored, so the caller's buffer must outlive the read.
    asio::post(c->strand, [c, s, buffer, op, exact = std::move(exact), some = std::move(some)]() mutable {
        std::lock_guard lock(c->mutex);
        // One read at a time: a second read fails with whichever completions it was given.
        if (s->read) {
            Error e("another read is already waiting on this stream");
            if (exact) exact(e);
            if (some) some(e);
            return;
        }
        s->read = StreamCore::ReadOp{op, buffer, 0, std::move(exact), std::move(some)};
        c->touched.insert(s);
        c->after_io();
    });
}

void start_write(const std::shared_ptr<StreamHandle>& h, std::span<const std::uint8_t> bytes, bool fin,
                 Completion<Status> done, asio::cancellation_slot slot) {
    auto c = h->conn->core;
    auto s = h->stream;
    const std::uint64_t op = next_op_id.fetch_add(1);
    on_cancel(slot, c->strand, [c, s, op] {
        std::lock_guard lock(c->mutex);
        // Only a write still in `writes` can be cancelled; its bytes stay in unacked and are still
        // sent.
        for (auto it = s->writes.begin(); it != s->writes.end(); ++it) {
            if (it->op == op) {
                auto d = std::move(it->done);
                s->writes.erase(it);
                d(cancelled_error());
                return;
            }
        }
    });
    // The bytes are copied here, so the caller's span needs to live only for this call.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    asio::post(c->strand, [c, s, op, fin, copy = std::move(copy), done = std::move(done)]() mutable {
        std::lock_guard lock(c->mutex);
        // A stored write error is reported in preference to the connection's death.
        if (s->write_error || c->dead()) {
            done(s->write_error ? *s->write_error : c->dead_error());
            return;
        }
        if (s->fin_requested) {
            done(Error("the stream was already finished"));
            return;
        }
        // An empty write adds no chunk, so a write with `fin` and no bytes only finishes the
        // stream.
        if (!copy.empty()) {
            s->total += copy.size();
            s->unacked.push_back(std::move(copy));
        }
        if (fin) s->fin_requested = true;
        // s->total is the stream offset at which this write's bytes end.
        s->writes.push_back(StreamCore::WriteOp{op, s->total, fin, std::move(done)});
        c->queue_send(s);
        c->touched.insert(s);
        c->after_io();
    });
}

}  // namespace ombrafell_stream::net::endpoint::detail
