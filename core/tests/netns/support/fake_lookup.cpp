/*
 * Serves the scripted answer to every request and counts each one, while set swaps the answer
 * under the same mutex.
 */
#include "core/tests/netns/support/fake_lookup.hpp"

namespace ombrafell_test {

FakeLookup::FakeLookup(HttpResponse answer)
    : answer_(std::move(answer)), server_([this](const HttpRequest&) {
          ++requests_;
          std::lock_guard lock(mutex_);
          return answer_;
      }) {}

void FakeLookup::set(HttpResponse answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

}  // namespace ombrafell_test
