// Asking a child's state that fails on demand in the app core's tests: this test program's own
// `waitid` stands before the system's.
#pragma once

namespace ombrafell_core::test {

// The `n`th `waitid` from now on (1: the next one) fails with `error`; 0 lets every call
// through again.
void fail_wait(int n, int error);

}  // namespace ombrafell_core::test
