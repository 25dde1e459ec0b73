// The engine's asynchronous run-time: one I/O context served by a fixed number of worker
// threads (two in the host and in the guest).
#pragma once

#include <optional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace ombrafell_stream::net::runtime {

class Runtime {
public:
    explicit Runtime(unsigned workers = 2);
    // Stops the context and joins the workers; handlers still queued are dropped.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return context_; }
    asio::any_io_executor executor() { return context_.get_executor(); }

private:
    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
};

}  // namespace ombrafell_stream::net::runtime
