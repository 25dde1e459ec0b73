/*
 * Stands in for pthread_create. While the countdown set by fail_thread_start is above zero, each
 * call takes one from it. The call that takes it from 1 to 0 returns EAGAIN without starting a
 * thread. Every other call goes on to the next pthread_create that dlsym finds.
 */
#include "core/tests/support/thread_failures.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace ombrafell_core::test {
namespace {

std::atomic<int> countdown{0};

}  // namespace

void fail_thread_start(int n) { countdown = n; }

}  // namespace ombrafell_core::test

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto system_create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    auto& countdown = ombrafell_core::test::countdown;
    for (int left = countdown.load(); left > 0;) {
        // On failure compare_exchange_weak reloads left, so a decrement by a racing thread is
        // never lost.
        if (countdown.compare_exchange_weak(left, left - 1)) {
            if (left == 1) return EAGAIN;
            break;
        }
    }
    return system_create(thread, attributes, body, argument);
}
