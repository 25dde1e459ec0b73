// A public-address service for tests: a loopback HTTP server with a scripted answer.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "core/tests/netns/support/http.hpp"

namespace ombrafell_test {

class FakeLookup {
public:
    explicit FakeLookup(HttpResponse answer = {200, "text/plain", "81.2.69.161\n"});

    void set(HttpResponse answer);
    std::string url() const { return server_.url("/"); }
    int requests() const { return requests_.load(); }

private:
    std::mutex mutex_;
    HttpResponse answer_;
    std::atomic<int> requests_{0};
    HttpServer server_;  // last: stops before the script goes away
};

}  // namespace ombrafell_test
