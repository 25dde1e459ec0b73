// The durations the shell's background work waits for, in one place. The shipped values are
// below; tests shorten them before they start the work that reads them.
#pragma once

#include <chrono>

namespace ombrafell_app::waits {

using namespace std::chrono_literals;

struct Waits {
    std::chrono::nanoseconds pin_valid = 180s;     // how long one PIN of the pairing loop is offered
    std::chrono::nanoseconds pin_poll = 1s;        // between two offers of a PIN
    std::chrono::nanoseconds watcher_poll = 1s;    // between two host status polls of the join watcher
    std::chrono::nanoseconds notice_shown = 6s;    // how long the notice popup stays after its latest notice
};

// The durations in force; read at each use.
Waits current();
// Replaces them (for tests).
void set(const Waits& waits);

}  // namespace ombrafell_app::waits
