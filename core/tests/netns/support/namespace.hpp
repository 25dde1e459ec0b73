// Tests that send to a router or add addresses run only inside the private network
// namespace that the test launcher makes.
#pragma once

#include <string>
#include <vector>

namespace ombrafell_test {

// Whether this process runs in the launcher's namespace: the launcher says so, and
// loopback is the only link there is.
bool in_private_namespace();

// Runs `ip` with these arguments; whether it succeeded.
bool ip_command(const std::vector<std::string>& args);

}  // namespace ombrafell_test

// At the top of a test: skips it, with a message, outside a private namespace.
#define OMBRAFELL_REQUIRE_NAMESPACE()                                                              \
    do {                                                                                           \
        if (!::ombrafell_test::in_private_namespace())                                             \
            GTEST_SKIP() << "no private network namespace (unshare -rn refused): test not run";    \
    } while (0)
