// Per-stage frame timings of a guest's stream: every sample kept for the report file,
// and short recent summaries for the log.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/json.hpp"

namespace ombrafell_stream::stats {

// Count, mean, percentiles and maximum of one list, in milliseconds.
struct Summary {
    std::uint64_t count = 0;
    double mean_ms = 0;
    double p50_ms = 0;
    double p95_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    bool operator==(const Summary&) const = default;
    // {"count":..,"mean_ms":..,"p50_ms":..,"p95_ms":..,"p99_ms":..,"max_ms":..}
    json::Ordered to_json() const;
};

struct StageSummary {
    Summary host;
    Summary network;
    Summary decode;
    Summary display;
    Summary total;
    bool operator==(const StageSummary&) const = default;
    // {"host":{..},"network":{..},"decode":{..},"display":{..},"total":{..}}
    json::Ordered to_json() const;
};

// Summarises microsecond samples: the mean truncates in integer microseconds; the
// percentile p is the sorted sample at index round(p * (n - 1)).
Summary summarize(const std::vector<std::uint64_t>& samples);

// One microsecond sample per frame and stage, for the whole stream.
struct StageTimes {
    std::vector<std::uint64_t> host;
    std::vector<std::uint64_t> network;
    std::vector<std::uint64_t> decode;
    std::vector<std::uint64_t> display;
    std::vector<std::uint64_t> total;

    StageSummary summary() const;
    // "total 3.4 ms", "host ...", "network ...", "decode ...", "display ...": the median of
    // each stage's samples from index `since` on (0.0 when there are none).
    std::array<std::string, 5> stages_since(std::size_t since) const;
};

}  // namespace ombrafell_stream::stats
