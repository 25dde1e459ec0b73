#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>
#include <unistd.h>

#include "stream/json.hpp"
#include "stream/platform/memory.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_stream::memory {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

[[maybe_unused]] std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Every engine thread allocates from an arena of its own, and the heap settings hold for
// each arena: what the process keeps must stay small however many threads freed memory.
TEST(EngineHeap, MemoryFreedOnManyThreadsGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator stands in for the system's, whose handling of freed memory "
                    "this checks; the optimised build runs it";
#else
    keep_freed_memory();
    constexpr int threads = 8;
    constexpr std::size_t block = 4096, per_thread = 50 * mib;
    const std::size_t before = resident_bytes();
    // All threads hold their blocks at once, so that none takes over the arena of one that ended.
    std::barrier held(threads), freed(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&] {
            std::vector<char*> blocks;
            for (std::size_t n = 0; n < per_thread / block; ++n) {
                auto* p = static_cast<char*>(std::malloc(block));
                if (p == nullptr) break;
                for (std::size_t i = 0; i < block; i += 512) p[i] = 1;  // resident, as the engine's values are
                blocks.push_back(p);
            }
            held.arrive_and_wait();
            for (char* p : blocks) std::free(p);
            freed.arrive_and_wait();
        });
    }
    for (auto& t : running) t.join();
    const std::size_t after = resident_bytes();
    EXPECT_LT(after, before + 70 * mib) << "still resident: " << (after - before) / mib << " MiB more than before "
                                        << threads * per_thread / mib << " MiB were allocated and freed";
#endif
}

// A picture or a large message is a block of a few MiB made and freed over and over: the heap
// keeps such a block for the next one instead of handing it back to the system at each free,
// which would fault every one of its pages in again each time. Measured in a process of its
// own, where the engine's setting is all there is.
TEST(EngineHeap, LargeBlocksMadeOverAndOverAreNotFaultedInEachTime) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator stands in for the system's, whose handling of freed memory "
                    "this checks; the optimised build runs it";
#else
    ombrafell_test::ProcessOptions options;
    options.timeout = std::chrono::minutes(2);  // the faulting heap takes seconds on a loaded machine
    const auto run = ombrafell_test::run_process(OMBRAFELL_HEAP_CHURN_EXE,
                                                 {"engine", "--cycles", "4", "2", "5", "12", "30"}, options);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    const auto churned = json::parse(run.out);
    ASSERT_TRUE(churned.ok()) << run.out;
    ASSERT_EQ((*churned)["sizes"].size(), 4u) << run.out;
    const auto page = static_cast<double>(sysconf(_SC_PAGESIZE));
    for (const auto& size : (*churned)["sizes"]) {
        const double pages = size["mib"].get<double>() * static_cast<double>(mib) / page;
        EXPECT_LT(size["faults"].get<double>(), pages / 8)
            << size["mib"] << " MiB blocks fault in " << size["faults"] << " of their " << pages << " pages each time";
    }
#endif
}

}  // namespace
}  // namespace ombrafell_stream::memory
