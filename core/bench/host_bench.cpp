// The host backend as the shell feels it, with the real engine on its fixed port (run through
// core/tests/netns/in_namespace.sh; elsewhere these skip):
// - status() from 8 polling threads while one guest streams synthetic frames and the pairing
//   loop offers a PIN every second, against status() from one thread with nothing else asking;
// - stop() with a live engine and no router, once the network worker has settled (and, for
//   comparison, at once after prepare, while the worker still looks for a router), against
//   stopping the same engine's server directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "core/bench/namespace_bench.hpp"
#include "core/own/network.hpp"
#include "core/own/process.hpp"
#include "core/session.hpp"
#include "core/tests/netns/support/fake_lookup.hpp"
#include "core/tests/support/host_rig.hpp"

namespace {

using namespace std::chrono_literals;
using ombrafell_bench::in_namespace;
using ombrafell_bench::percentile;
using namespace ombrafell_core;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Latencies of status() from `threads` threads polling for `length`; false when one failed.
bool poll_status(own::host::OwnHost& host, int threads, Clock::duration length, std::vector<double>& out) {
    std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(threads));
    std::atomic<bool> good{true};
    std::vector<std::thread> pollers;
    const auto end = Clock::now() + length;
    for (auto& samples : per_thread) {
        pollers.emplace_back([&samples, &host, &good, end] {
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                const auto s = host.status();
                samples.push_back(ms(Clock::now() - t0));
                if (!s || s->active_sessions != 1) good = false;
            }
        });
    }
    for (auto& t : pollers) t.join();
    for (const auto& s : per_thread) out.insert(out.end(), s.begin(), s.end());
    return good;
}

void BM_StatusWhileStreamingAndPairing(benchmark::State& state) {
    if (!in_namespace(state)) return;
    ombrafell_test::FakeLookup lookup;
    own::network::test_hooks::set_lookup_url(lookup.url());
    test::HostRig rig;
    if (!rig.prepare(false)) {
        state.SkipWithError("prepare failed");
        return;
    }
    ombrafell_test::TempDir guest;
    ombrafell_test::ProcessOptions options;
    options.env = {{"HOME", guest.path()}};
    options.timeout = 600s;

    // A paired guest.
    auto pairing = std::async(std::launch::async, [&] {
        return ombrafell_test::run_process(OMBRAFELL_STREAM_EXE, {"--data-dir", guest.path(), "pair", "127.0.0.1",
                                                                  "--pin", "246810", "--name", "Ana"},
                                           options);
    });
    const auto pin = *pin::Pin::parse("246810");
    const auto paired = session::wait_for_guest(rig.host, pin, {}, [&](const backend::PinOfferState& s) {
        if (s.kind == backend::PinOfferState::Kind::asking) (void)rig.host.answer_guest(true);
    }, {});
    if (pairing.get().exit_status != 0 || !paired || paired->kind != session::WaitOutcome::Kind::paired) {
        state.SkipWithError("pairing failed");
        return;
    }

    // Its stream, until the host stops.
    auto stream = std::async(std::launch::async, [&] {
        return ombrafell_test::run_process(OMBRAFELL_TEST_GUEST_EXE,
                                           {"127.0.0.1", "--data-dir", guest.path(), "--seconds", "300", "--until-ended"},
                                           options);
    });
    const auto deadline = Clock::now() + 60s;
    for (;;) {
        const auto s = rig.host.status();
        if (s && s->active_sessions == 1) break;
        if (Clock::now() > deadline) {
            state.SkipWithError("the guest never streamed");
            (void)rig.host.stop();
            return;
        }
        std::this_thread::sleep_for(50ms);
    }

    for (auto _ : state) {
        std::vector<double> alone, busy;
        bool good = poll_status(rig.host, 1, 5s, alone);

        // The pairing loop offers another PIN every second while 8 threads poll.
        backend::CancelToken cancel;
        auto offering = std::async(std::launch::async, [&] {
            return session::wait_for_guest(rig.host, *pin::Pin::parse("135790"), {}, [](const auto&) {}, cancel);
        });
        good = poll_status(rig.host, 8, 10s, busy) && good;
        cancel.cancel();
        offering.wait();
        if (!good) state.SkipWithError("a status call failed or lost the session");

        state.counters["alone_median_ms"] = percentile(alone, 0.5);
        state.counters["alone_p99_ms"] = percentile(alone, 0.99);
        state.counters["busy_median_ms"] = percentile(busy, 0.5);
        state.counters["busy_p99_ms"] = percentile(busy, 0.99);
        state.counters["busy_calls"] = static_cast<double>(busy.size());
        state.counters["median_ratio"] = percentile(busy, 0.5) / std::max(percentile(alone, 0.5), 1e-6);
    }
    (void)rig.host.stop();
    stream.wait();
}
BENCHMARK(BM_StatusWhileStreamingAndPairing)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StopWithALiveEngine(benchmark::State& state) {
    if (!in_namespace(state)) return;
    ombrafell_test::FakeLookup lookup;
    own::network::test_hooks::set_lookup_url(lookup.url());
    test::HostRig rig;
    constexpr int rounds = 15;
    const auto settled = [] {
        const auto until = Clock::now() + 30s;
        while (own::network::status().lookup == own::network::Lookup::checking && Clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
    };
    for (auto _ : state) {
        std::vector<double> stops, at_once, baseline;
        for (int i = 0; i < rounds; ++i) {
            // Sharing for a while: the worker has looked for the router and the address.
            if (!rig.prepare(false)) {
                state.SkipWithError("prepare failed");
                return;
            }
            settled();
            auto t0 = Clock::now();
            (void)rig.host.stop();
            stops.push_back(ms(Clock::now() - t0));

            // Stopped at once: the worker is still in its first pass, looking for a router.
            if (!rig.prepare(false)) {
                state.SkipWithError("prepare failed");
                return;
            }
            t0 = Clock::now();
            (void)rig.host.stop();
            at_once.push_back(ms(Clock::now() - t0));

            // The same engine's server stopped directly, without the backend or the worker.
            auto server = own::process::Server::start(rig.app_data.path(), {"--port", "47910", "--controllers", "automatic"});
            if (!server) {
                state.SkipWithError(server.error().message().c_str());
                return;
            }
            t0 = Clock::now();
            std::move(*server).stop();
            baseline.push_back(ms(Clock::now() - t0));
        }
        state.counters["stop_median_ms"] = percentile(stops, 0.5);
        state.counters["stop_max_ms"] = percentile(stops, 1.0);
        state.counters["at_once_median_ms"] = percentile(at_once, 0.5);
        state.counters["baseline_median_ms"] = percentile(baseline, 0.5);
        state.counters["median_ratio"] = percentile(stops, 0.5) / std::max(percentile(baseline, 0.5), 1e-6);
    }
}
BENCHMARK(BM_StopWithALiveEngine)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
