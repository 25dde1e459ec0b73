#include "stream/net/runtime.hpp"

#include <pthread.h>

namespace ombrafell_stream::net::runtime {

Runtime::Runtime(unsigned workers) : context_(static_cast<int>(workers)) {
    work_.emplace(context_.get_executor());
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { context_.run(); });
        pthread_setname_np(workers_.back().native_handle(), "async-worker");
    }
}

Runtime::~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& t : workers_) t.join();
}

}  // namespace ombrafell_stream::net::runtime
