// What repeated large blocks cost the heap: each block is allocated, written whole and freed
// again, as a picture or a large message is, on a thread of its own as the engine's
// media threads do. One process per heap setting, because the allocator's settings are
// process-wide and cannot be undone, and its own adaptive thresholds remember every block.
//
//   ombrafell-heap-churn engine|defaults [--cycles N] MIB...
//     engine: the heap as the engine sets it at start (memory::keep_freed_memory);
//     defaults: the allocator as it comes. For each size, in the order given, two cycles
//     warm up (the allocator's own thresholds follow the first block freed, and the second
//     block grows the heap) and --cycles cycles are counted.
//
// Prints one JSON line: {"sizes":[{"mib":M,"faults":F,"cpu_ms":T},...]}, where F is the
// page faults (minor) and T the processor time of the churning thread, each per cycle.
#include <CLI/CLI.hpp>

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stream/json.hpp"
#include "stream/platform/memory.hpp"

namespace {

struct Cost {
    double faults = 0;
    double cpu_ms = 0;
};

double thread_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

long thread_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

void cycle(std::size_t bytes) {
    void* block = std::malloc(bytes);
    if (block == nullptr) std::abort();
    std::memset(block, 1, bytes);
    asm volatile("" : : "r"(block) : "memory");  // the writes stay
    std::free(block);
}

Cost churn(std::size_t bytes, int cycles) {
    cycle(bytes);
    cycle(bytes);
    const long faults = thread_faults();
    const double ms = thread_ms();
    for (int i = 0; i < cycles; ++i) cycle(bytes);
    return {static_cast<double>(thread_faults() - faults) / cycles, (thread_ms() - ms) / cycles};
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"What repeated large blocks cost the heap."};
    std::string heap;
    int cycles = 10;
    std::vector<int> sizes;
    app.add_option("heap", heap, "engine: the engine's heap setting; defaults: the allocator as it comes")
        ->required()
        ->check(CLI::IsMember({"engine", "defaults"}));
    app.add_option("--cycles", cycles, "Cycles counted for each size")->check(CLI::PositiveNumber);
    app.add_option("mib", sizes, "Block sizes in MiB")->required()->check(CLI::Range(1, 1024));
    CLI11_PARSE(app, argc, argv);

    if (heap == "engine") ombrafell_stream::memory::keep_freed_memory();
    std::vector<Cost> costs;
    std::thread([&] {
        for (int mib : sizes) costs.push_back(churn(static_cast<std::size_t>(mib) << 20, cycles));
    }).join();

    ombrafell_stream::json::Value out;
    auto& listed = out["sizes"] = ombrafell_stream::json::Value::array();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        listed.push_back({{"mib", sizes[i]}, {"faults", costs[i].faults}, {"cpu_ms", costs[i].cpu_ms}});
    }
    std::printf("%s\n", ombrafell_stream::json::dump(out).c_str());
    return 0;
}
