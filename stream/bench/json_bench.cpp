// The strict JSON reader on 64 KiB texts, the size of the largest control message. The
// baseline is one long string, the cheapest text there is per byte; against it, in the same
// iteration so both see the same load: an array of empty objects (the most values per byte),
// an object of many short members read in member order (as the control messages are), and a
// paired-devices list. Each ratio (objects_per_string and the like) is that text's parse time
// over the string's; a reader whose work grows faster than the text shows it as ratios far
// above 1. Times are the processor time of the benchmark's thread, so that other work on a
// loaded machine stays out of the ratios; freeing the parsed value is not counted. The heap
// keeps freed memory as the engine's does (memory::keep_freed_memory).
//
// BM_LongestServiceLine reads the longest line the engine service takes on its standard input
// (1 MiB) made of empty objects, as one request, and reports how long that takes (line_ms).
#include <benchmark/benchmark.h>

#include <time.h>

#include <string>

#include "stream/json.hpp"
#include "stream/platform/memory.hpp"
#include "stream/platform/service.hpp"

namespace {

using namespace ombrafell_stream;
constexpr std::size_t text_bytes = 64 * 1024;

// The heap as the engine sets it at start.
[[maybe_unused]] const bool heap_set = (memory::keep_freed_memory(), true);

std::string long_string() { return "\"" + std::string(text_bytes - 2, 'x') + "\""; }

std::string empty_objects() {
    std::string text = "[{}";
    while (text.size() + 4 <= text_bytes) text += ",{}";
    return text + "]";
}

std::string many_members() {
    std::string text = "{";
    for (int i = 0; text.size() + 16 <= text_bytes; ++i) {
        if (i > 0) text += ",";
        text += "\"m" + std::to_string(i) + "\":" + std::to_string(i % 10);
    }
    return text + "}";
}

std::string paired_devices() {
    const std::string fingerprint(64, 'a');
    std::string text = "[";
    for (int i = 0; text.size() + 128 <= text_bytes; ++i) {
        if (i > 0) text += ",";
        text += "{\"name\":\"PC " + std::to_string(i) + "\",\"fingerprint\":\"" + fingerprint + "\"}";
    }
    return text + "]";
}

// The processor time this thread has used, in seconds.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Parse>
double timed(const std::string& text, Parse parse, benchmark::State& state) {
    const double t0 = thread_seconds();
    auto parsed = parse(text);
    const double t1 = thread_seconds();
    if (!parsed) state.SkipWithError(parsed.error().to_string().c_str());
    benchmark::DoNotOptimize(parsed);
    return t1 - t0;
}

void BM_StrictReader(benchmark::State& state) {
    const std::string string = long_string(), objects = empty_objects(), members = many_members(),
                      devices = paired_devices();
    double string_s = 0, objects_s = 0, members_s = 0, devices_s = 0;
    for (auto _ : state) {
        string_s += timed(string, json::parse, state);
        objects_s += timed(objects, json::parse, state);
        members_s += timed(members, json::parse_ordered, state);
        devices_s += timed(devices, json::parse, state);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["string_us"] = string_s * 1e6 / n;
    state.counters["objects_us"] = objects_s * 1e6 / n;
    state.counters["members_us"] = members_s * 1e6 / n;
    state.counters["devices_us"] = devices_s * 1e6 / n;
    state.counters["objects_per_string"] = objects_s / string_s;
    state.counters["members_per_string"] = members_s / string_s;
    state.counters["devices_per_string"] = devices_s / string_s;
}
BENCHMARK(BM_StrictReader)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_LongestServiceLine(benchmark::State& state) {
    std::string line = R"({"id":1,"cmd":"status","x":[{})";
    while (line.size() + 3 + 2 <= service::max_line_bytes) line += ",{}";
    line += "]}";
    double line_s = 0;
    for (auto _ : state) line_s += timed(line, service::parse_request, state);
    state.counters["line_ms"] = line_s * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LongestServiceLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
