// The pool the commands' blocking jobs run on: each job starts at once on a thread of its own,
// so a job never waits for another (a pairing attempt that waits minutes on its host holds up
// no status poll). A thread whose job is done waits a while for the next one before it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace ombrafell_app::pool {

class Pool {
public:
    explicit Pool(std::chrono::nanoseconds idle_limit = std::chrono::seconds(10));
    // Idle threads end; running jobs go on to their end on their own threads.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Runs `job` on a thread that has nothing else to do, made for it when none is free. Throws
    // `std::system_error` when no thread can run it.
    void run(std::function<void()> job);
    // The pool as an executor for `commands::blocking`; it stays usable as long as the pool lives.
    asio::any_io_executor executor();
    // Jobs running or about to run.
    std::size_t busy() const;
    // Threads of the pool, busy or idle.
    std::size_t threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ombrafell_app::pool
