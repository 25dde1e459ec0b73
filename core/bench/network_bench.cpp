// The network worker as its callers feel it, on a test router in a private network namespace
// (run through core/tests/netns/in_namespace.sh; elsewhere these skip):
// - status reads from 8 threads while the worker waits on a router that answers after 5 s,
//   against the same reads while the worker idles;
// - from retry_forwarding to the router's AddPortMapping, against a mapping attempt made
//   directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "core/bench/namespace_bench.hpp"
#include "core/own/network.hpp"
#include "core/own/upnp.hpp"
#include "core/tests/netns/support/fake_lookup.hpp"
#include "core/tests/netns/support/fake_router.hpp"

namespace {

using namespace std::chrono_literals;
using ombrafell_bench::in_namespace;
using ombrafell_bench::percentile;
using Clock = std::chrono::steady_clock;
namespace network = ombrafell_core::own::network;
namespace upnp = ombrafell_core::own::upnp;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Latencies of status() from 8 threads reading in a loop for `length`.
std::vector<double> read_status(Clock::duration length) {
    std::vector<std::vector<double>> per_thread(8);
    std::vector<std::thread> readers;
    const auto end = Clock::now() + length;
    for (auto& samples : per_thread) {
        readers.emplace_back([&samples, end] {
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                benchmark::DoNotOptimize(network::status());
                samples.push_back(micros(Clock::now() - t0));
            }
        });
    }
    for (auto& t : readers) t.join();
    std::vector<double> all;
    for (const auto& s : per_thread) all.insert(all.end(), s.begin(), s.end());
    return all;
}

template <class Pred>
bool wait_until(Pred pred, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A test router, and an address service the worker is pointed at.
struct Fakes {
    ombrafell_test::FakeRouter router;
    ombrafell_test::FakeLookup lookup;
    Fakes() { network::test_hooks::set_lookup_url(lookup.url()); }
};

void BM_StatusReadsWhileTheRouterHangs(benchmark::State& state) {
    if (!in_namespace(state)) return;
    Fakes fakes;
    auto& router = fakes.router;
    for (auto _ : state) {
        (void)network::prefetch();  // the worker runs, idle
        std::this_thread::sleep_for(300ms);
        const auto idle = read_status(3s);

        router.update([](ombrafell_test::RouterScript& s) { s.delay["AddPortMapping"] = 5s; });
        (void)network::start(true, true);
        wait_until([&] { return !router.requests("AddPortMapping").empty(); }, 20s);
        const auto busy = read_status(3s);  // inside the router's 5 s
        router.update([](ombrafell_test::RouterScript& s) { s.delay.clear(); });
        network::wait_for_cleanup(network::stop());

        state.counters["idle_p99_us"] = percentile(idle, 0.99);
        state.counters["busy_p50_us"] = percentile(busy, 0.50);
        state.counters["busy_p99_us"] = percentile(busy, 0.99);
        state.counters["busy_max_us"] = percentile(busy, 1.0);
        state.counters["busy_reads"] = static_cast<double>(busy.size());
        state.counters["p99_ratio"] = percentile(busy, 0.99) / std::max(percentile(idle, 0.99), 1e-3);
    }
}
BENCHMARK(BM_StatusReadsWhileTheRouterHangs)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RetryToAddPortMapping(benchmark::State& state) {
    if (!in_namespace(state)) return;
    Fakes fakes;
    auto& router = fakes.router;
    constexpr int rounds = 21;
    for (auto _ : state) {
        // The baseline: the same attempt made directly, from its start to the router's request.
        std::vector<double> direct;
        router.update([](ombrafell_test::RouterScript& s) { s.refuse["AddPortMapping"] = 606; });
        for (int i = 0; i < rounds; ++i) {
            router.clear_requests();
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(upnp::attempt());
            const auto adds = router.requests("AddPortMapping");
            if (!adds.empty()) direct.push_back(micros(adds.front().at - t0));
        }

        (void)network::start(true, true);
        wait_until([] { return network::status().forwarding == network::Forwarding::failed; }, 20s);
        std::vector<double> retried;
        std::mt19937 random(7);
        std::uniform_int_distribution<int> pause_ms(0, 400);
        for (int i = 0; i < rounds; ++i) {
            // A user's click falls anywhere in the worker's 200 ms pass.
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
            network::test_hooks::advance_clock(31s);  // past the retry throttle
            router.clear_requests();
            const auto t0 = Clock::now();
            network::retry_forwarding();
            if (!wait_until([&] { return !router.requests("AddPortMapping").empty(); }, 20s)) break;
            retried.push_back(micros(router.requests("AddPortMapping").front().at - t0));
            wait_until([] { return network::status().forwarding == network::Forwarding::failed; }, 20s);
        }
        network::wait_for_cleanup(network::stop());

        state.counters["attempt_median_ms"] = percentile(direct, 0.5) / 1000;
        state.counters["retry_median_ms"] = percentile(retried, 0.5) / 1000;
        state.counters["retry_max_ms"] = percentile(retried, 1.0) / 1000;
        state.counters["median_ratio"] = percentile(retried, 0.5) / std::max(percentile(direct, 0.5), 1e-3);
    }
}
BENCHMARK(BM_RetryToAddPortMapping)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
