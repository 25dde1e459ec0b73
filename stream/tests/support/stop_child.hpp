// Ends a child the test started: asks it to end, and kills it if it has not ended after a grace
// period, so a server that hangs on its way out never hangs the test.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace ombrafell_test {

// Sends SIGTERM, waits up to `grace` for the child to end, then sends SIGKILL and reaps it.
// Returns the child's wait status.
inline int stop_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    int status = 0;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return status;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace ombrafell_test
