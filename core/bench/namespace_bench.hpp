// What the benchmarks that run in a private network namespace share: the namespace check and
// percentiles of their samples.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/tests/netns/support/namespace.hpp"

namespace ombrafell_bench {

// The value below which the fraction `p` of the samples lies (0 for none).
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Whether the benchmark runs in the launcher's namespace; it is skipped with a message if not.
inline bool in_namespace(benchmark::State& state) {
    if (ombrafell_test::in_private_namespace()) return true;
    state.SkipWithError("needs the private network namespace of core/tests/netns/in_namespace.sh");
    return false;
}

}  // namespace ombrafell_bench
