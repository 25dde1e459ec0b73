// The engine's asynchronous run-time: one I/O context served by a fixed number of worker
// threads (two in the host and in the guest), and optionally a pool of threads for work that
// blocks (starting and stopping the media pipeline), so that it never holds up a worker.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "stream/error.hpp"
#include "stream/net/completion.hpp"

namespace ombrafell_stream::net::runtime {

class Runtime {
public:
    explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 0);
    // Waits for the blocking work that is running or queued, then stops the context and
    // joins the workers; handlers still queued are dropped.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return context_; }
    asio::any_io_executor executor() { return context_.get_executor(); }
    // The blocking pool's executor; a null executor when the run-time has no pool.
    asio::any_io_executor blocking_executor();

private:
    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    std::optional<asio::thread_pool> blocking_;
};

// What blocking work gave: its value, or the error of the work itself when it ended by an
// exception (a value that reports failure is still a value).
template <class T>
using Ran = std::variant<T, Error>;

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor
// with the outcome. Without a pool, the work fails at once. (Not a coroutine itself: the
// work is moved straight into the posted job.)
template <class F>
asio::awaitable<Ran<std::invoke_result_t<F&>>> run_blocking(asio::any_io_executor pool, F work) {
    using Outcome = Ran<std::invoke_result_t<F&>>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [](auto handler, asio::any_io_executor pool, F work) {
            net::detail::Completion<Outcome> done(std::move(handler));
            if (!pool) {
                done(Outcome(std::in_place_index<1>, Error("no pool for blocking work")));
                return;
            }
            asio::post(pool, [work = std::move(work), done = std::move(done)]() mutable {
                try {
                    done(Outcome(std::in_place_index<0>, work()));
                } catch (const std::exception& e) {
                    done(Outcome(std::in_place_index<1>, Error(std::string("the blocking task failed: ") + e.what())));
                } catch (...) {
                    done(Outcome(std::in_place_index<1>, Error("the blocking task failed")));
                }
            });
        },
        asio::use_awaitable, std::move(pool), std::move(work));
}

}  // namespace ombrafell_stream::net::runtime
