// How quickly the app ends engine children: `Server::stop` on the real engine, against the
// engine ending by itself after `quit`; and a cancelled stream run, against killing and
// reaping the same child directly. Each reports the median and the largest time of its
// samples and the ratio of the medians to its baseline.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/child.hpp"
#include "core/own/client.hpp"
#include "core/own/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrafell_core;
using Clock = std::chrono::steady_clock;
// Each benchmark takes this many samples of its measurement and as many of its baseline, all in
// its single iteration.
constexpr int samples = 15;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
    double median;
    double max;
};
// Sorts its own copy and takes the element at size / 2 as the median and the last as the largest;
// with 15 samples these are indexes 7 and 14.
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

fs::path temp_folder() {
    // mkdtemp replaces the six X characters in place and creates the folder, so the path names a
    // new empty folder; a failure aborts the run.
    std::string pattern = (fs::temp_directory_path() / "ombrafell-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void report(benchmark::State& state, const std::vector<double>& measured, const std::vector<double>& baseline) {
    const auto m = spread(measured);
    const auto b = spread(baseline);
    state.counters["median_ms"] = m.median;
    state.counters["max_ms"] = m.max;
    state.counters["baseline_median_ms"] = b.median;
    // The ratio of the two medians: a 12 ms median against a 4 ms baseline reports 3.
    state.counters["ratio_to_baseline"] = m.median / b.median;
}

void ServerStop(benchmark::State& state) {
    // current_program now answers with "ombrafell-app" in the folder of the built stream
    // executable; the override is reset at the end.
    child::set_program_folder_for_tests(fs::path(OMBRAFELL_STREAM_EXE).parent_path());
    const fs::path app = temp_folder();
    std::vector<double> stops, baseline;
    for (auto _ : state) {
        for (int i = 0; i < samples; ++i) {
            auto server = own::process::Server::start(app, {"--port", "0"});
            if (!server) {
                state.SkipWithError(server.error().message().c_str());
                return;
            }
            // Only stop is timed; starting the server stays outside the sample.
            const auto start = Clock::now();
            std::move(*server).stop();
            stops.push_back(ms(Clock::now() - start));

            // The engine on its own: `quit` written, then waited for without polling.
            auto cmd = own::process::command(app);
            cmd->args.insert(cmd->args.end(), {"serve", "--port", "0"});
            auto engine = child::Child::start(*cmd, child::Input::pipe);
            auto in = engine->take_stdin();
            // Returning false stops after the first line, so this blocks until the engine has
            // printed a line or closed its output, and the clock starts only after that.
            child::read_lines(engine->take_stdout(), [](std::string) { return false; });
            const auto quit = Clock::now();
            (void)child::write_all(in.get(), "{\"cmd\":\"quit\",\"id\":1}\n");
            (void)engine->wait();
            baseline.push_back(ms(Clock::now() - quit));
        }
    }
    report(state, stops, baseline);
    fs::remove_all(app);
    child::set_program_folder_for_tests(std::nullopt);
}
BENCHMARK(ServerStop)->Iterations(1)->Unit(benchmark::kMillisecond);

void CancelledStream(benchmark::State& state) {
    const fs::path programs = temp_folder();
    // The scripted engine goes into the folder that current_program is pointed at below, under the
    // name "ombrafell-stream".
    fs::create_symlink(OMBRAFELL_SCRIPTED_ENGINE_EXE, programs / "ombrafell-stream");
    std::ofstream(programs / "script.json") << R"({"*":[{"hang":true}]})";
    ::setenv("OMBRAFELL_SCRIPT", (programs / "script.json").c_str(), 1);
    child::set_program_folder_for_tests(programs);
    const auto host = *address::HostAddress::parse("127.0.0.1");
    own::client::OwnClient client(programs);
    std::vector<double> cancels, baseline;
    for (auto _ : state) {
        for (int i = 0; i < samples; ++i) {
            // Each sample cancels later than the one before, from 100 ms for the first to 198 ms
            // for the fifteenth.
            const auto delay = std::chrono::milliseconds(100 + 7 * i);
            backend::CancelToken cancel;
            Clock::time_point cancelled;
            std::thread canceller([&] {
                std::this_thread::sleep_for(delay);
                // The time is taken before the token is set, so the sample runs from the cancel
                // request to the moment stream returns.
                cancelled = Clock::now();
                cancel.cancel();
            });
            (void)client.stream(host, {}, cancel);
            const auto returned = Clock::now();
            canceller.join();
            cancels.push_back(ms(returned - cancelled));

            // The same child killed and reaped directly.
            auto cmd = own::process::command(programs);
            auto engine = child::Child::start(*cmd, child::Input::null);
            std::this_thread::sleep_for(delay);
            const auto kill = Clock::now();
            (void)engine->terminate();
            (void)engine->wait();
            baseline.push_back(ms(Clock::now() - kill));
        }
    }
    report(state, cancels, baseline);
    // Restores the real program path and environment before the folder is removed.
    child::set_program_folder_for_tests(std::nullopt);
    ::unsetenv("OMBRAFELL_SCRIPT");
    fs::remove_all(programs);
}
BENCHMARK(CancelledStream)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
