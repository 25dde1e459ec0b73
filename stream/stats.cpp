/*
 * Turns per-stage microsecond samples into millisecond summaries. `summarize` sorts a copy and
 * reads the mean, percentiles and maximum from it; `StageTimes::summary` applies it to each stage,
 * and `stages_since` applies it to the tail of each stage's list to produce one log line per
 * stage.
 */
#include "stream/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ombrafell_stream::stats {
namespace {

double ms(std::uint64_t us) { return static_cast<double>(us) / 1000.0; }

// Needs n of at least 1, which `summarize` ensures by returning early on an empty list; for p =
// 0.95 and n = 10 the index is round(8.55) = 9.
std::size_t percentile_index(double p, std::size_t n) {
    const double f = static_cast<double>(n - 1);
    const auto index = static_cast<std::size_t>(std::round(p * f));
    return std::min(index, n - 1);
}

std::string stage_text(const char* name, const std::vector<std::uint64_t>& samples, std::size_t since) {
    double median = 0;
    if (since < samples.size()) {
        // Only the samples from `since` on are summarised; an empty tail leaves the median at 0.0.
        const std::vector<std::uint64_t> recent(samples.begin() + static_cast<std::ptrdiff_t>(since), samples.end());
        median = summarize(recent).p50_ms;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s %.1f ms", name, median);
    return text;
}

}  // namespace

Summary summarize(const std::vector<std::uint64_t>& samples) {
    Summary s;
    if (samples.empty()) return s;
    std::vector<std::uint64_t> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // A 128-bit sum keeps a long list of large samples from overflowing; the mean is then
    // truncated, so samples 1 and 2 give 1 µs, shown as 0.001 ms.
    unsigned __int128 sum = 0;
    for (auto v : sorted) sum += v;
    s.count = n;
    s.mean_ms = ms(static_cast<std::uint64_t>(sum / n));
    s.p50_ms = ms(sorted[percentile_index(0.5, n)]);
    s.p95_ms = ms(sorted[percentile_index(0.95, n)]);
    s.p99_ms = ms(sorted[percentile_index(0.99, n)]);
    s.max_ms = ms(sorted[n - 1]);
    return s;
}

json::Ordered Summary::to_json() const {
    json::Ordered o = json::Ordered::object();
    o["count"] = count;
    o["mean_ms"] = mean_ms;
    o["p50_ms"] = p50_ms;
    o["p95_ms"] = p95_ms;
    o["p99_ms"] = p99_ms;
    o["max_ms"] = max_ms;
    return o;
}

json::Ordered StageSummary::to_json() const {
    json::Ordered o = json::Ordered::object();
    o["host"] = host.to_json();
    o["network"] = network.to_json();
    o["decode"] = decode.to_json();
    o["display"] = display.to_json();
    o["total"] = total.to_json();
    return o;
}

StageSummary StageTimes::summary() const {
    return {summarize(host), summarize(network), summarize(decode), summarize(display), summarize(total)};
}

std::array<std::string, 5> StageTimes::stages_since(std::size_t since) const {
    // The text array starts with total, unlike the struct's field order.
    return {stage_text("total", total, since), stage_text("host", host, since), stage_text("network", network, since),
            stage_text("decode", decode, since), stage_text("display", display, since)};
}

}  // namespace ombrafell_stream::stats
