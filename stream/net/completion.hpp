// A one-shot, move-only, type-erased completion handler for the endpoint's asynchronous
// operations: whatever token the caller used (a coroutine, a future, a callback), the result
// is delivered on the handler's own executor and its cancellation slot is cleared first.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

namespace ombrafell_stream::net::detail {

template <class... Args>
class Completion {
public:
    Completion() = default;
    template <class Handler, class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Completion>>>
    explicit Completion(Handler&& handler)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    explicit operator bool() const { return impl_ != nullptr; }

    void operator()(Args... args) {
        auto impl = std::move(impl_);
        if (impl) impl->complete(std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void complete(Args... args) = 0;
    };
    template <class H>
    struct Impl final : Base {
        H handler;
        explicit Impl(H&& h) : handler(std::move(h)) {}
        explicit Impl(const H& h) : handler(h) {}
        void complete(Args... args) override {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [h = std::move(handler), ... a = std::move(args)]() mutable {
                asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(std::move(a)...);
            });
        }
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace ombrafell_stream::net::detail
