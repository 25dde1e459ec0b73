/*
 * Stands in for waitid. While the countdown set by fail_wait is above zero, each call takes one
 * from it. The call that takes it from 1 to 0 sets errno to the chosen error and returns -1
 * without waiting. All other calls go on to the next waitid that dlsym finds.
 */
#include "core/tests/support/wait_failures.hpp"

#include <dlfcn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>

namespace ombrafell_core::test {
namespace {

std::atomic<int> countdown{0};
std::atomic<int> failure{0};

}  // namespace

void fail_wait(int n, int error) {
    // failure is stored before countdown, so a call that takes the countdown to 0 after this point
    // reads the new error.
    failure = error;
    countdown = n;
}

}  // namespace ombrafell_core::test

extern "C" int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    using Wait = int (*)(idtype_t, id_t, siginfo_t*, int);
    static const auto system_wait = reinterpret_cast<Wait>(::dlsym(RTLD_NEXT, "waitid"));
    auto& countdown = ombrafell_core::test::countdown;
    for (int left = countdown.load(); left > 0;) {
        if (countdown.compare_exchange_weak(left, left - 1)) {
            if (left == 1) {
                errno = ombrafell_core::test::failure.load();
                return -1;
            }
            break;
        }
    }
    return system_wait(type, id, info, options);
}
