// A queue between threads and one asynchronous consumer. Producers push from any thread
// and never wait; the consumer waits for "something to take" without taking it, then takes
// with `try_pop`, so racing the wait against a timer or another source never loses an item.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "stream/error.hpp"
#include "stream/net/completion.hpp"

namespace ombrafell_stream::net::channel {

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

template <class T>
class Channel : public std::enable_shared_from_this<Channel<T>> {
public:
    // A queue that holds at most `limit` waiting items; beyond that new ones are dropped.
    static std::shared_ptr<Channel> make(std::size_t limit = unbounded) {
        return std::shared_ptr<Channel>(new Channel(limit));
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    virtual ~Channel() = default;

    // Producer: queues the item. False once the channel is closed or its consumer is gone
    // (the item is dropped); true otherwise, also when a full queue dropped it.
    bool push(T item) {
        std::lock_guard guard(mutex_);
        if (closed_ || dropped_) return false;
        if (items_.size() < limit_) items_.push_back(std::move(item));
        wake();
        return true;
    }
    // Producer: nothing more will come. The consumer still gets what is queued.
    void close() {
        std::lock_guard guard(mutex_);
        closed_ = true;
        wake();
    }

    // Consumer: the oldest item, if one is queued.
    std::optional<T> try_pop() {
        std::lock_guard guard(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    // Whether the channel is closed and every item was taken.
    bool finished() const {
        std::lock_guard guard(mutex_);
        return closed_ && items_.empty();
    }
    bool closed() const {
        std::lock_guard guard(mutex_);
        return closed_;
    }
    // Whether the consumer has let go.
    bool dropped() const {
        std::lock_guard guard(mutex_);
        return dropped_;
    }
    std::size_t size() const {
        std::lock_guard guard(mutex_);
        return items_.size();
    }
    // Consumer: gone for good. What is queued is dropped, later pushes fail and a waiting
    // wait completes.
    void drop() {
        std::lock_guard guard(mutex_);
        dropped_ = true;
        items_.clear();
        wake();
    }

    // Completes once an item can be taken or the channel has closed, taking nothing. A
    // cancelled wait fails with operation_canceled; one wait at a time.
    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(Status)>(
            [self = this->shared_from_this()](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                self->start_wait(net::detail::Completion<Status>(std::move(handler)), slot);
            },
            token);
    }
    asio::awaitable<Status> wait() { return async_wait(asio::use_awaitable); }

    // Waits for and takes the next item; none once the channel has finished or the wait
    // was cancelled.
    asio::awaitable<std::optional<T>> next() {
        for (;;) {
            if (auto item = try_pop()) co_return item;
            if (finished() || dropped()) co_return std::nullopt;
            if (auto ready = co_await wait(); !ready) co_return std::nullopt;
        }
    }

protected:
    explicit Channel(std::size_t limit) : limit_(limit) {}

private:
    struct Waiter {
        std::uint64_t op;
        net::detail::Completion<Status> done;
    };

    void start_wait(net::detail::Completion<Status> done, asio::cancellation_slot slot) {
        std::lock_guard guard(mutex_);
        if (!items_.empty() || closed_ || dropped_) {
            done(Status{});
            return;
        }
        if (waiter_) {
            done(Error("another wait is already pending on this queue"));
            return;
        }
        const std::uint64_t op = ++last_op_;
        waiter_.emplace(Waiter{op, std::move(done)});
        if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this(), op](asio::cancellation_type) {
                if (auto self = weak.lock()) self->cancel(op);
            });
        }
    }
    // Under the mutex. The completion is posted to the waiter's executor, never run here.
    // g++ 12 wrongly warns that moving the success (an empty optional error) reads the error's
    // members (-Wmaybe-uninitialized, with the sanitizers).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    void wake() {
        if (!waiter_) return;
        auto w = std::move(*waiter_);
        waiter_.reset();
        w.done(Status{});
    }
#pragma GCC diagnostic pop
    void cancel(std::uint64_t op) {
        std::lock_guard guard(mutex_);
        if (!waiter_ || waiter_->op != op) return;
        auto w = std::move(*waiter_);
        waiter_.reset();
        w.done(Error("the operation was cancelled", std::make_error_code(std::errc::operation_canceled)));
    }

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    bool dropped_ = false;
    std::optional<Waiter> waiter_;
    std::uint64_t last_op_ = 0;
};

}  // namespace ombrafell_stream::net::channel
