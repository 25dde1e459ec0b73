/*
 * Owns the I/O context, its worker threads and an optional blocking pool. The destructor drains
 * the pool first, while the context is still running.
 */
#include "stream/net/runtime.hpp"

#include "stream/threads.hpp"

namespace ombrafell_stream::net::runtime {

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : context_(static_cast<int>(workers)) {
    if (blocking_threads > 0) blocking_.emplace(blocking_threads);
    // The work guard keeps run() from returning while the context is idle, until the destructor
    // resets it.
    work_.emplace(context_.get_executor());
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        workers_.push_back(threads::named_thread("async-worker", [this] { context_.run(); }));
    }
}

Runtime::~Runtime() {
    if (blocking_) blocking_->join();
    work_.reset();
    context_.stop();
    for (auto& t : workers_) t.join();
}

asio::any_io_executor Runtime::blocking_executor() {
    if (!blocking_) return {};
    return blocking_->get_executor();
}

}  // namespace ombrafell_stream::net::runtime
