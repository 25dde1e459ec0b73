// Frames on the control stream: a 4-byte little-endian body length, then the body. Bodies
// are JSON control messages, or raw bytes during pairing. Readers accept bodies of up to
// 64 KiB; writers send any body whose length fits in 32 bits. Nothing here has a time limit:
// callers that must not wait forever race the operation against a timer (cancellation is
// honoured by every await).
//
// The coroutines read their arguments only while they run: keep a body alive until
// `write_frame` has completed.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/error.hpp"
#include "stream/net/channel.hpp"
#include "stream/net/completion.hpp"
#include "stream/net/endpoint.hpp"

namespace ombrafell_stream::net::control {

// The largest body a reader accepts.
inline constexpr std::size_t max_frame_body = 65536;

// Reads one frame and returns its body. A stream that ends, is reset or whose connection is
// lost gives that error with the context "the other side closed the connection"; a length
// above 64 KiB is "control message too large (N bytes)" and nothing more is read.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(endpoint::Stream stream);

// Writes one frame: the length, then the body. A failed write is returned as it is.
asio::awaitable<Status> write_frame(endpoint::Stream stream, std::span<const std::uint8_t> body);

// A control message: compact JSON out, one JSON value in.
template <class M>
concept Message = requires(const M& m, std::string_view body) {
    { m.encode() } -> std::convertible_to<std::string>;
    { M::decode(body) } -> std::same_as<Result<M>>;
};

// Writes the message as one frame.
template <Message M>
asio::awaitable<Status> send(endpoint::Stream stream, M message) {
    const std::string body = message.encode();
    co_return co_await write_frame(std::move(stream),
                                   std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// Decodes a frame body as the message type; a failure carries the context
// "malformed control message".
template <Message M>
Result<M> decode_body(std::span<const std::uint8_t> body) {
    return M::decode(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()))
        .context("malformed control message");
}

// Reads one frame and decodes it as the message type. Framing errors pass unchanged.
template <Message M>
asio::awaitable<Result<M>> receive(endpoint::Stream stream) {
    auto body = co_await read_frame(std::move(stream));
    if (!body) co_return std::move(body).error();
    co_return decode_body<M>(*body);
}

namespace detail {

// The queue between a background reader and its consumer: a channel whose producer is a
// task on the queue's strand, stopped when the consumer lets go.
template <class T>
class Queue : public channel::Channel<T> {
public:
    explicit Queue(asio::any_io_executor executor)
        : channel::Channel<T>(channel::unbounded), strand_(asio::make_strand(std::move(executor))) {}

    // Producer: nothing more will come.
    void end() { this->close(); }

    // Consumer gone: drop what is queued and stop the producer's pending read.
    void drop() {
        channel::Channel<T>::drop();
        asio::post(strand_, [self = std::static_pointer_cast<Queue>(this->shared_from_this())] {
            if (!self->task_ended_) self->stop_.emit(asio::cancellation_type::terminal);
        });
    }

    // The producer task runs on the strand; its stop signal and end mark are used there only.
    asio::strand<asio::any_io_executor>& strand() { return strand_; }
    asio::cancellation_slot stop_slot() { return stop_.slot(); }
    void task_ended() { task_ended_ = true; }

private:
    asio::strand<asio::any_io_executor> strand_;
    asio::cancellation_signal stop_;
    bool task_ended_ = false;
};

template <Message M>
asio::awaitable<void> read_into(endpoint::Stream stream, std::shared_ptr<Queue<Result<M>>> queue) {
    // The queue closes however the task ends, also when the run-time drops it unfinished.
    struct Ender {
        Queue<Result<M>>* q;
        ~Ender() {
            q->task_ended();
            q->end();
        }
    } ender{queue.get()};
    // A stop request ends the pending read with an error instead of throwing.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        Result<M> item = co_await receive<M>(stream);
        const bool failed = !item.ok();
        if (!queue->push(std::move(item)) || failed) break;
    }
}

}  // namespace detail

// The consuming end of a background reader's queue: each decoded message in frame order,
// then the error that ended the reading, then nothing (the queue has closed). Dropping the
// receiver ends the reading. One wait at a time.
template <Message M>
class Receiver {
public:
    using Item = Result<M>;

    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Completes once an item can be taken or the queue has closed, taking nothing: racing it
    // against a timer never loses a message. A cancelled wait fails with operation_canceled.
    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(Status)>(
            [q = queue_](auto handler) { q->async_wait(std::move(handler)); }, token);
    }
    asio::awaitable<Status> wait() { return async_wait(asio::use_awaitable); }

    // The next item if one is waiting.
    std::optional<Item> try_next() { return queue_->try_pop(); }
    // Whether the reading has ended and every item was taken.
    bool closed() const { return queue_->finished(); }

    // Waits for and takes the next item; none once the queue has closed. Cancelled, it
    // returns the cancellation error as an item and takes nothing. In a race (`||`) an item
    // it took just as the other branch won is thrown away with its result: to race, use
    // wait and then try_next.
    asio::awaitable<std::optional<Item>> next() {
        for (;;) {
            if (auto item = try_next()) co_return item;
            if (closed()) co_return std::nullopt;
            auto ready = co_await wait();
            if (!ready) co_return std::optional<Item>(std::move(ready).error());
        }
    }

private:
    template <Message T>
    friend Receiver<T> receiver(asio::any_io_executor executor, endpoint::Stream stream);
    explicit Receiver(std::shared_ptr<detail::Queue<Item>> queue) : queue_(std::move(queue)) {}
    void release() {
        if (queue_) queue_->drop();
        queue_.reset();
    }
    std::shared_ptr<detail::Queue<Item>> queue_;
};

// Takes the stream over and reads messages from it on a detached task of the run-time,
// until the first read or decode error, which is delivered last.
template <Message M>
Receiver<M> receiver(asio::any_io_executor executor, endpoint::Stream stream) {
    auto queue = std::make_shared<detail::Queue<Result<M>>>(std::move(executor));
    // The completion handler keeps the queue, and with it the stop signal, alive until the
    // task has fully ended.
    asio::co_spawn(queue->strand(), detail::read_into<M>(std::move(stream), queue),
                   asio::bind_cancellation_slot(queue->stop_slot(), [queue](std::exception_ptr) {}));
    return Receiver<M>(std::move(queue));
}

}  // namespace ombrafell_stream::net::control
