#include "stream/threads.hpp"

#include <pthread.h>

#include <future>
#include <system_error>
#include <utility>

namespace ombrafell_stream::threads {

std::thread named_thread(const std::string& name, std::function<void()> body) {
    // The thread owns the promise, so the caller may go as soon as the name is set.
    std::promise<void> named;
    auto ready = named.get_future();
    std::thread thread([name = name.substr(0, 15), body = std::move(body), named = std::move(named)]() mutable {
        pthread_setname_np(pthread_self(), name.c_str());
        named.set_value();
        body();
    });
    ready.wait();
    return thread;
}

Result<std::thread> start_named_thread(const std::string& name, std::function<void()> body) {
    try {
        return named_thread(name, std::move(body));
    } catch (const std::system_error& e) {
        return Error::from_code(e.code());
    }
}

}  // namespace ombrafell_stream::threads
