// Thread creation that fails on demand in the app core's tests, as it does when the system
// has no resources left: this test program's own `pthread_create` stands before the system's.
#pragma once

namespace ombrafell_core::test {

// The `n`th thread started from now on (1: the next one) fails to start with EAGAIN; 0 lets
// every thread start again.
void fail_thread_start(int n);

}  // namespace ombrafell_core::test
