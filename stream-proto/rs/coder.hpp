// Systematic Reed-Solomon erasure coder over GF(2^16), built on the additive FFT in the
// novel polynomial basis (O(n log n) per shard byte).
//
// The recovery shards travel on the wire, so everything that shapes their bytes is
// fixed here: the field and its basis (field.hpp), the mapping of shard bytes to
// elements (kernels.hpp), and the placement of shards on the evaluation points:
//  - when m <= n ("high rate"), recovery shard j sits on point j and data shard i on
//    point P(m) + i, where P rounds up to a power of two; points m..P(m)-1 are never sent;
//  - when m > n ("low rate"), data shard i sits on point i, points n..P(n)-1 hold zeros,
//    and recovery shard j sits on point P(n) + j.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream-proto/expected.hpp"
#include "stream-proto/rs/kernels.hpp"

namespace ombrafell_stream_proto::rs {

// The coder's refusal, with its message.
struct CoderError {
    std::string message;
    bool operator==(const CoderError&) const = default;
};

// Shards are a whole number of 64-byte blocks.
inline constexpr std::size_t kShardAlign = 64;

// Rounds up to the next power of two (1 stays 1).
std::uint64_t next_pow2(std::uint64_t v);

// Whether (data count n, recovery count m) is a pair the coder takes: both at least 1 and
// max(n, m) + min(P(n), P(m)) <= 65536.
bool counts_supported(std::uint64_t n, std::uint64_t m);
// The same as the coder's refusal of a pair it does not take.
Expected<void, CoderError> check_counts(std::uint64_t n, std::uint64_t m);

// One shard handed to decode, with its index among the data (0..n-1) or the recovery
// shards (0..m-1).
struct ShardRef {
    std::size_t index;
    std::span<const std::uint8_t> bytes;
};

// A rebuilt data shard.
struct RecoveredShard {
    std::size_t index;
    std::vector<std::uint8_t> bytes;
};

class Coder {
public:
    // The fastest path the processor supports.
    Coder();
    // A given path; none when the processor lacks its instructions.
    static std::optional<Coder> with_backend(Backend backend);

    Backend backend() const { return kernels_->backend; }

    // n data shards of equal size in, m recovery shards of that size out.
    Expected<std::vector<std::vector<std::uint8_t>>, CoderError> encode(
        std::size_t n, std::size_t m, std::span<const std::span<const std::uint8_t>> data) const;

    // The same into buffers the caller owns: data[0..n) and recovery[0..m) each point to
    // shard_bytes bytes.
    Expected<void, CoderError> encode_into(std::size_t n, std::size_t m, std::size_t shard_bytes,
                                           const std::uint8_t* const* data,
                                           std::uint8_t* const* recovery) const;

    // Rebuilds the missing data shards from any n of the n + m shards. Returns the
    // missing data shards in ascending index order (none when all data is at hand).
    Expected<std::vector<RecoveredShard>, CoderError> decode(
        std::size_t n, std::size_t m, std::span<const ShardRef> data,
        std::span<const ShardRef> recovery) const;

private:
    explicit Coder(const Kernels* kernels) : kernels_(kernels) {}
    const Kernels* kernels_;
};

// encode and decode with the fastest path.
Expected<std::vector<std::vector<std::uint8_t>>, CoderError> encode(
    std::size_t n, std::size_t m, std::span<const std::span<const std::uint8_t>> data);
Expected<std::vector<RecoveredShard>, CoderError> decode(std::size_t n, std::size_t m,
                                                         std::span<const ShardRef> data,
                                                         std::span<const ShardRef> recovery);

}  // namespace ombrafell_stream_proto::rs
