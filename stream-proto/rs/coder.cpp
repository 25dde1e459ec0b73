#include "stream-proto/rs/coder.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

namespace ombrafell_stream_proto::rs {
namespace {

using field::kModulus;
using field::kZeroLog;
using field::Tables;

// Scratch shards for one call. Small workspaces are kept per thread and reused; large
// ones are freed after the call, so no thread keeps more than kCachedBytes.
constexpr std::size_t kCachedBytes = std::size_t{4} << 20;

struct AlignedFree {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<std::uint8_t, AlignedFree>;

AlignedBytes allocate(std::size_t bytes) {
    void* p = std::aligned_alloc(64, bytes);
    if (!p) throw std::bad_alloc();
    return AlignedBytes(static_cast<std::uint8_t*>(p));
}

class Workspace {
public:
    Workspace(std::size_t count, std::size_t shard_bytes) : ptrs_(count) {
        const std::size_t total = count * shard_bytes;
        std::uint8_t* base;
        if (total <= kCachedBytes) {
            thread_local AlignedBytes cache;
            thread_local std::size_t cache_size = 0;
            if (cache_size < total) {
                cache.reset();
                cache = allocate(total);
                cache_size = total;
            }
            base = cache.get();
        } else {
            owned_ = allocate(total);
            base = owned_.get();
        }
        for (std::size_t i = 0; i < count; ++i) ptrs_[i] = base + i * shard_bytes;
    }
    std::uint8_t** shards() { return ptrs_.data(); }

private:
    std::vector<std::uint8_t*> ptrs_;
    AlignedBytes owned_;
};

// Shards a transform works on block by block where it can: 64 of 1024 bytes.
constexpr std::size_t kBlockBytes = 64 * 1024;

// The FFT and inverse FFT over shard buffers. A zero twiddle makes a 2-point step a plain
// XOR.
class Transform {
public:
    Transform(const Kernels& k, const Tables& t, std::size_t bytes) : k_(k), t_(t), bytes_(bytes) {}

    void mul(std::uint8_t* out, const std::uint8_t* in, std::uint16_t log) const {
        k_.mul(out, in, t_, log, bytes_);
    }
    void xor_into(std::uint8_t* x, const std::uint8_t* y) const { k_.xor_into(x, y, bytes_); }
    void xor_many(std::uint8_t* x, const std::uint8_t* const* ys, std::size_t count) const {
        k_.xor_many(x, ys, count, bytes_);
    }

    void fft2(std::uint8_t* x, std::uint8_t* y, std::uint16_t log) const {
        if (log == kZeroLog)
            k_.xor_into(y, x, bytes_);
        else
            k_.fft2(x, y, t_, log, bytes_);
    }
    void ifft2(std::uint8_t* x, std::uint8_t* y, std::uint16_t log) const {
        if (log == kZeroLog)
            k_.xor_into(y, x, bytes_);
        else
            k_.ifft2(x, y, t_, log, bytes_);
    }
    // A zero twiddle in a 4-point step multiplies by 0 (entry kZeroLog of the tables), so
    // the step stays one pass over the four shards.
    void fft4(std::uint8_t** w, std::size_t d, std::uint16_t l01, std::uint16_t l23,
              std::uint16_t l02) const {
        k_.fft4(w[0], w[d], w[2 * d], w[3 * d], t_, l01, l23, l02, bytes_);
    }
    void ifft4(std::uint8_t** w, std::size_t d, std::uint16_t l01, std::uint16_t l23,
               std::uint16_t l02) const {
        k_.ifft4(w[0], w[d], w[2 * d], w[3 * d], t_, l01, l23, l02, bytes_);
    }

    // Inverse FFT of w[0..size) on the points offset..offset+size-1, evaluations to
    // coefficients. w[truncated..size) must be zero on entry.
    //
    // The first layers work within blocks of `local` shards and run one block at a time,
    // all of them on a block before the next, while it is in the cache; the steps are the
    // same as layer by layer, only their order differs where it cannot matter.
    void ifft(std::uint8_t** w, std::size_t size, std::size_t truncated, std::size_t offset) const {
        auto skew = [&](std::size_t i) { return t_.skew[offset + i - 1]; };
        auto layer = [&](std::size_t from, std::size_t to, std::size_t d) {
            for (std::size_t r = from; r < to; r += 4 * d) {
                const std::uint16_t l01 = skew(r + d), l23 = skew(r + 3 * d), l02 = skew(r + 2 * d);
                for (std::size_t i = r; i < r + d; ++i) ifft4(w + i, d, l01, l23, l02);
            }
        };
        std::size_t local = 1;
        while (local * 4 <= size && local * 4 * bytes_ <= kBlockBytes) local *= 4;
        for (std::size_t base = 0; base < truncated; base += local) {
            const std::size_t end = std::min(base + local, truncated);
            for (std::size_t d = 1; d * 4 <= local; d *= 4) layer(base, end, d);
        }
        std::size_t d = local;
        for (; d * 4 <= size; d *= 4) layer(0, truncated, d);
        if (d < size) {  // one layer left, d = size / 2
            const std::uint16_t log = skew(d);
            for (std::size_t i = 0; i < d; ++i) ifft2(w[i], w[i + d], log);
        }
    }

    // FFT of w[0..size) onto the points offset..offset+size-1, coefficients to
    // evaluations. Only outputs below `truncated` are computed; with `need` (prefix
    // counts of wanted outputs, size + 1 entries) blocks holding none are skipped too.
    // The last layers run block by block, as in ifft.
    void fft(std::uint8_t** w, std::size_t size, std::size_t truncated, std::size_t offset,
             const std::uint32_t* need = nullptr) const {
        auto skew = [&](std::size_t i) { return t_.skew[offset + i - 1]; };
        auto wanted = [&](std::size_t r, std::size_t len) {
            return need == nullptr || need[std::min(r + len, size)] != need[r];
        };
        auto layer = [&](std::size_t from, std::size_t to, std::size_t d4, std::size_t d) {
            for (std::size_t r = from; r < to; r += d4) {
                if (!wanted(r, d4)) continue;
                const std::uint16_t l01 = skew(r + d), l23 = skew(r + 3 * d), l02 = skew(r + 2 * d);
                for (std::size_t i = r; i < r + d; ++i) fft4(w + i, d, l01, l23, l02);
            }
        };
        std::size_t d4 = size, d = size / 4;
        for (; d != 0 && d4 * bytes_ > kBlockBytes; d4 = d, d /= 4) layer(0, truncated, d4, d);
        const std::size_t local = d4;
        for (std::size_t base = 0; base < truncated; base += local) {
            const std::size_t end = std::min(base + local, truncated);
            std::size_t bd4 = d4, bd = d;
            for (; bd != 0; bd4 = bd, bd /= 4) layer(base, end, bd4, bd);
            if (bd4 == 2) {
                for (std::size_t r = base; r < end; r += 2) {
                    if (!wanted(r, 2)) continue;
                    fft2(w[r], w[r + 1], skew(r + 1));
                }
            }
        }
    }

private:
    const Kernels& k_;
    const Tables& t_;
    std::size_t bytes_;
};

std::string counts_text(std::uint64_t n, std::uint64_t m) {
    return std::to_string(n) + " data and " + std::to_string(m) + " recovery shards";
}

Expected<void, CoderError> check_shard_size(std::size_t bytes) {
    if (bytes == 0 || bytes % kShardAlign != 0)
        return CoderError{"shard size " + std::to_string(bytes) +
                          " is not a positive multiple of " + std::to_string(kShardAlign) +
                          " bytes"};
    return {};
}

// Walsh-Hadamard transform modulo 65535, in place.
void fwht(std::vector<std::uint32_t>& v) {
    const std::size_t n = v.size();
    for (std::size_t d = 1; d < n; d <<= 1) {
        for (std::size_t r = 0; r < n; r += 2 * d) {
            for (std::size_t i = r; i < r + d; ++i) {
                const std::uint32_t a = v[i], b = v[i + d];
                std::uint32_t s = a + b, t = a + kModulus - b;
                if (s >= kModulus) s -= kModulus;
                if (t >= kModulus) t -= kModulus;
                v[i] = s;
                v[i + d] = t;
            }
        }
    }
}

// For every point x < N: the log of the product of (x - e) over the erased points e
// other than x. That is the error locator's value at a kept point and its derivative
// at an erased one. Computed as the XOR-convolution of the erasure set with the log
// table, through Walsh-Hadamard transforms.
std::vector<std::uint16_t> error_locator_logs(const Tables& t,
                                              const std::vector<std::uint8_t>& erased) {
    const std::size_t n = erased.size();
    std::vector<std::uint32_t> a(n), b(n);
    for (std::size_t x = 0; x < n; ++x) {
        a[x] = erased[x];
        b[x] = x == 0 ? 0 : t.log[x];
    }
    fwht(a);
    fwht(b);
    for (std::size_t x = 0; x < n; ++x)
        a[x] = static_cast<std::uint32_t>((std::uint64_t{a[x]} * b[x]) % kModulus);
    fwht(a);
    // Two transforms of size 2^k scale by 2^k; 2^(16-k) undoes it modulo 65535.
    const std::uint32_t scale =
        static_cast<std::uint32_t>((std::uint64_t{field::kOrder} / n) % kModulus);
    std::vector<std::uint16_t> out(n);
    for (std::size_t x = 0; x < n; ++x)
        out[x] = static_cast<std::uint16_t>((std::uint64_t{a[x]} * scale) % kModulus);
    return out;
}

// A path's kernels; none when the processor lacks its instructions.
const Kernels* kernels_for(Backend backend) {
    switch (backend) {
        case Backend::portable: return &portable_kernels();
        case Backend::ssse3: return ssse3_kernels();
        case Backend::avx2: return avx2_kernels();
        case Backend::avx512: return avx512_kernels();
        case Backend::gfni: return gfni_kernels();
    }
    return nullptr;
}

// The fastest path the processor supports (the portable one is always there).
const Kernels* best_kernels() {
    for (auto b = std::rbegin(kBackends); b != std::rend(kBackends); ++b)
        if (const Kernels* k = kernels_for(*b)) return k;
    return &portable_kernels();
}

}  // namespace

const char* backend_name(Backend backend) {
    switch (backend) {
        case Backend::portable: return "portable";
        case Backend::ssse3: return "ssse3";
        case Backend::avx2: return "avx2";
        case Backend::avx512: return "avx512";
        case Backend::gfni: return "gfni";
    }
    return "unknown";
}

std::uint64_t next_pow2(std::uint64_t v) {
    std::uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

bool counts_supported(std::uint64_t n, std::uint64_t m) {
    if (n == 0 || m == 0 || n > field::kOrder || m > field::kOrder) return false;
    return std::max(n, m) + std::min(next_pow2(n), next_pow2(m)) <= field::kOrder;
}

Expected<void, CoderError> check_counts(std::uint64_t n, std::uint64_t m) {
    if (!counts_supported(n, m))
        return CoderError{"unsupported shard counts: " + counts_text(n, m)};
    return {};
}

Coder::Coder() : kernels_(best_kernels()) {}

std::optional<Coder> Coder::with_backend(Backend backend) {
    if (const Kernels* k = kernels_for(backend)) return Coder(k);
    return std::nullopt;
}

Expected<void, CoderError> Coder::encode_into(std::size_t n, std::size_t m, std::size_t bytes,
                                              const std::uint8_t* const* data,
                                              std::uint8_t* const* recovery) const {
    if (auto c = check_counts(n, m); !c) return std::move(c).error();
    if (auto c = check_shard_size(bytes); !c) return std::move(c).error();

    const Tables& t = field::tables();
    const Transform tr(*kernels_, t, bytes);

    if (m <= n) {
        // Recovery on points 0..P(m)-1; data in chunks of P(m) points from P(m) on. The
        // inverse transforms of the chunks add up to the coefficients that the forward
        // transform on the first chunk turns into the recovery shards.
        const std::size_t chunk = next_pow2(m);
        Workspace ws(n > chunk ? 2 * chunk : chunk, bytes);
        std::uint8_t** work = ws.shards();
        std::uint8_t** temp = work + chunk;

        const std::size_t first = std::min(n, chunk);
        for (std::size_t i = 0; i < first; ++i) std::memcpy(work[i], data[i], bytes);
        for (std::size_t i = first; i < chunk; ++i) std::memset(work[i], 0, bytes);
        tr.ifft(work, chunk, first, chunk);

        for (std::size_t start = chunk; start < n; start += chunk) {
            const std::size_t count = std::min(chunk, n - start);
            for (std::size_t i = 0; i < count; ++i) std::memcpy(temp[i], data[start + i], bytes);
            for (std::size_t i = count; i < chunk; ++i) std::memset(temp[i], 0, bytes);
            tr.ifft(temp, chunk, count, start + chunk);
            for (std::size_t i = 0; i < chunk; ++i) tr.xor_into(work[i], temp[i]);
        }

        tr.fft(work, chunk, m, 0);
        for (std::size_t j = 0; j < m; ++j) std::memcpy(recovery[j], work[j], bytes);
    } else {
        // Data (padded with zeros) on points 0..P(n)-1 defines a polynomial of degree
        // below P(n); the recovery shards are its values on the points that follow.
        const std::size_t chunk = next_pow2(n);
        Workspace ws(2 * chunk, bytes);
        std::uint8_t** coef = ws.shards();
        std::uint8_t** temp = coef + chunk;

        for (std::size_t i = 0; i < n; ++i) std::memcpy(coef[i], data[i], bytes);
        for (std::size_t i = n; i < chunk; ++i) std::memset(coef[i], 0, bytes);
        tr.ifft(coef, chunk, n, 0);

        for (std::size_t start = 0; start < m; start += chunk) {
            const std::size_t count = std::min(chunk, m - start);
            for (std::size_t i = 0; i < chunk; ++i) std::memcpy(temp[i], coef[i], bytes);
            tr.fft(temp, chunk, count, chunk + start);
            for (std::size_t j = 0; j < count; ++j)
                std::memcpy(recovery[start + j], temp[j], bytes);
        }
    }
    return {};
}

Expected<std::vector<std::vector<std::uint8_t>>, CoderError> Coder::encode(
    std::size_t n, std::size_t m, std::span<const std::span<const std::uint8_t>> data) const {
    if (auto c = check_counts(n, m); !c) return std::move(c).error();
    if (data.size() != n)
        return CoderError{"expected " + std::to_string(n) + " data shards, got " +
                          std::to_string(data.size())};
    const std::size_t bytes = data[0].size();
    for (const auto& shard : data)
        if (shard.size() != bytes) return CoderError{"data shards differ in size"};
    if (auto c = check_shard_size(bytes); !c) return std::move(c).error();

    std::vector<const std::uint8_t*> in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = data[i].data();
    std::vector<std::vector<std::uint8_t>> out(m, std::vector<std::uint8_t>(bytes));
    std::vector<std::uint8_t*> outp(m);
    for (std::size_t j = 0; j < m; ++j) outp[j] = out[j].data();
    if (auto r = encode_into(n, m, bytes, in.data(), outp.data()); !r) return std::move(r).error();
    return out;
}

Expected<std::vector<RecoveredShard>, CoderError> Coder::decode(
    std::size_t n, std::size_t m, std::span<const ShardRef> data,
    std::span<const ShardRef> recovery) const {
    if (auto c = check_counts(n, m); !c) return std::move(c).error();
    if (data.empty() && recovery.empty()) return CoderError{"no shards to decode from"};
    const std::size_t bytes = data.empty() ? recovery[0].bytes.size() : data[0].bytes.size();
    if (auto c = check_shard_size(bytes); !c) return std::move(c).error();

    std::vector<const std::uint8_t*> have_data(n, nullptr), have_rec(m, nullptr);
    for (const ShardRef& s : data) {
        if (s.index >= n)
            return CoderError{"data shard index " + std::to_string(s.index) +
                              " is out of range for " + counts_text(n, m)};
        if (s.bytes.size() != bytes) return CoderError{"shards differ in size"};
        if (have_data[s.index])
            return CoderError{"data shard " + std::to_string(s.index) + " given twice"};
        have_data[s.index] = s.bytes.data();
    }
    for (const ShardRef& s : recovery) {
        if (s.index >= m)
            return CoderError{"recovery shard index " + std::to_string(s.index) +
                              " is out of range for " + counts_text(n, m)};
        if (s.bytes.size() != bytes) return CoderError{"shards differ in size"};
        if (have_rec[s.index])
            return CoderError{"recovery shard " + std::to_string(s.index) + " given twice"};
        have_rec[s.index] = s.bytes.data();
    }
    if (data.size() + recovery.size() < n)
        return CoderError{
            "not enough shards to recover: " + std::to_string(data.size() + recovery.size()) +
            " of the " + std::to_string(n) + " needed"};
    if (data.size() == n) return std::vector<RecoveredShard>{};

    // Where each shard sits among the evaluation points.
    const bool high_rate = m <= n;
    const std::size_t data_base = high_rate ? next_pow2(m) : 0;
    const std::size_t rec_base = high_rate ? 0 : next_pow2(n);
    const std::size_t used = high_rate ? data_base + n : rec_base + m;
    const std::size_t points = next_pow2(used);

    // Points that hold a known value are kept; unknown ones are erased. Zero padding is
    // known; in the high-rate layout the points past the data are zero padding too,
    // while in the low-rate layout they carry values that are never sent.
    std::vector<std::uint8_t> erased(points, 0);
    std::vector<const std::uint8_t*> value(points, nullptr);
    if (high_rate) {
        for (std::size_t j = 0; j < data_base; ++j) {
            value[j] = j < m ? have_rec[j] : nullptr;
            erased[j] = value[j] == nullptr;
        }
        for (std::size_t i = 0; i < n; ++i) {
            value[data_base + i] = have_data[i];
            erased[data_base + i] = have_data[i] == nullptr;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            value[i] = have_data[i];
            erased[i] = have_data[i] == nullptr;
        }
        for (std::size_t j = 0; j < m; ++j) {
            value[rec_base + j] = have_rec[j];
            erased[rec_base + j] = have_rec[j] == nullptr;
        }
        for (std::size_t x = used; x < points; ++x) erased[x] = 1;
    }

    const Tables& t = field::tables();
    const Transform tr(*kernels_, t, bytes);
    const std::vector<std::uint16_t> loc = error_locator_logs(t, erased);

    Workspace ws(points, bytes);
    std::uint8_t** work = ws.shards();
    for (std::size_t x = 0; x < points; ++x) {
        if (value[x])
            tr.mul(work[x], value[x], loc[x]);
        else
            std::memset(work[x], 0, bytes);
    }

    tr.ifft(work, points, used, 0);

    // Formal derivative in the novel basis: coefficient x gains coefficient x | w for every
    // power of two w whose bit x lacks. Those sit above x, so in ascending order each is
    // still the original when it is read, and every coefficient takes one pass.
    {
        std::vector<const std::uint8_t*> sources;
        for (std::size_t x = 0; x + 1 < points; ++x) {
            sources.clear();
            for (std::size_t w = 1; w < points; w <<= 1)
                if ((x & w) == 0) sources.push_back(work[x | w]);
            tr.xor_many(work[x], sources.data(), sources.size());
        }
    }

    std::vector<std::uint32_t> need(points + 1, 0);
    for (std::size_t x = 0; x < points; ++x) {
        const bool wanted =
            x >= data_base && x < data_base + n && have_data[x - data_base] == nullptr;
        need[x + 1] = need[x] + (wanted ? 1 : 0);
    }
    tr.fft(work, points, used, 0, need.data());

    std::vector<RecoveredShard> out;
    out.reserve(n - data.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (have_data[i]) continue;
        const std::size_t x = data_base + i;
        RecoveredShard shard{i, std::vector<std::uint8_t>(bytes)};
        tr.mul(shard.bytes.data(), work[x],
               static_cast<std::uint16_t>((kModulus - loc[x]) % kModulus));
        out.push_back(std::move(shard));
    }
    return out;
}

Expected<std::vector<std::vector<std::uint8_t>>, CoderError> encode(
    std::size_t n, std::size_t m, std::span<const std::span<const std::uint8_t>> data) {
    return Coder().encode(n, m, data);
}

Expected<std::vector<RecoveredShard>, CoderError> decode(std::size_t n, std::size_t m,
                                                         std::span<const ShardRef> data,
                                                         std::span<const ShardRef> recovery) {
    return Coder().decode(n, m, data, recovery);
}

}  // namespace ombrafell_stream_proto::rs
