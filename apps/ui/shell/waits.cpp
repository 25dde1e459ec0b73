/*
 * Holds the durations in force behind one mutex; current() copies them whole and set() replaces
 * them whole.
 */
#include "apps/ui/shell/waits.hpp"

#include <mutex>

namespace ombrafell_app::waits {
namespace {

std::mutex lock;
Waits in_force;

}  // namespace

Waits current() {
    std::lock_guard guard(lock);
    return in_force;
}

void set(const Waits& waits) {
    std::lock_guard guard(lock);
    in_force = waits;
}

}  // namespace ombrafell_app::waits
