#include "stream-proto/reassembler.hpp"

#include <algorithm>
#include <cstring>

#include "stream-proto/rs/coder.hpp"

namespace ombrafell_stream_proto::reassembler {

using packet::kShardBytes;

bool is_newer(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t d = a - b;
    return d >= 1 && d <= 0x7FFFFFFEu;
}

bool at_least_four_behind(std::uint32_t k, std::uint32_t a) {
    const std::uint32_t d = a - k;
    return d >= 4 && d <= 0x7FFFFFFEu;
}

std::unique_ptr<Pending::Shard> Reassembler::take_shard() {
    if (spare_.empty()) return std::unique_ptr<Pending::Shard>(new Pending::Shard);
    auto s = std::move(spare_.back());
    spare_.pop_back();
    return s;
}

void Reassembler::release(Pending& entry) {
    held_ -= entry.held();
    for (auto& s : entry.shards)
        if (s && spare_.size() < kSpareShards) spare_.push_back(std::move(s));
    entry.shards.clear();
    entry.data_count = entry.parity_count = 0;
}

void Reassembler::give_up(std::map<std::uint32_t, Pending>::iterator it, bool may_set_last) {
    const std::uint32_t frame = it->first;
    release(it->second);
    pending_.erase(it);
    ++lost_;
    if (may_set_last && (!last_ || is_newer(frame, *last_))) last_ = frame;
}

// Keeps the frames in progress and their shards within bounds by giving up the frames
// farthest from `current`: first those behind it, then those ahead of it.
void Reassembler::enforce_bounds(std::uint32_t current, std::size_t incoming_shards) {
    while (pending_.size() > kMaxPendingFrames || held_ + incoming_shards > kMaxHeldShards) {
        auto victim = pending_.end();
        std::uint32_t behind_best = 0, ahead_best = 0;
        auto ahead = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->first == current) continue;
            const std::uint32_t behind = current - it->first;
            if (!is_newer(it->first, current)) {
                if (victim == pending_.end() || behind > behind_best)
                    victim = it, behind_best = behind;
            } else {
                const std::uint32_t dist = it->first - current;
                if (ahead == pending_.end() || dist > ahead_best) ahead = it, ahead_best = dist;
            }
        }
        if (victim != pending_.end()) {
            give_up(victim, true);
        } else if (ahead != pending_.end()) {
            give_up(ahead, false);
        } else {
            return;  // only the current frame is left; its own shards are bounded by its counts
        }
    }
}

ProtoResult<std::optional<CompletedFrame>> Reassembler::push_at(std::span<const std::uint8_t> bytes,
                                                                std::uint64_t now_us) {
    auto decoded = packet::PacketHeader::decode(bytes);
    if (!decoded) return std::move(decoded).error();
    const packet::PacketHeader& h = decoded->header;
    const std::uint32_t frame = h.frame_number;

    if (last_ && !is_newer(frame, *last_)) return std::optional<CompletedFrame>{};

    auto it = pending_.find(frame);
    if (it == pending_.end()) {
        it = pending_.emplace(frame, Pending{}).first;
        Pending& p = it->second;
        p.first_arrival_us = now_us;
        p.header = h;
        p.shards.resize(std::size_t{h.data_shards} + h.parity_shards);
        enforce_bounds(frame, 0);
    }
    Pending& entry = it->second;
    if (h.data_shards != entry.header.data_shards || h.parity_shards != entry.header.parity_shards)
        return ProtoError::malformed(ProtoError::Reason::ShardCountsChanged);

    const std::size_t n = entry.header.data_shards;
    auto& slot = entry.shards[h.shard_index];
    if (!slot) {
        enforce_bounds(frame, 1);
        slot = take_shard();
        std::memcpy(slot->data(), decoded->shard.data(), kShardBytes);
        ++held_;
        if (h.shard_index < n)
            ++entry.data_count;
        else
            ++entry.parity_count;
    }

    if (entry.held() < n) {
        for (auto jt = pending_.begin(); jt != pending_.end();) {
            if (at_least_four_behind(jt->first, frame)) {
                auto victim = jt++;
                give_up(victim, true);
            } else {
                ++jt;
            }
        }
        return std::optional<CompletedFrame>{};
    }

    // Complete: every data shard is here or can be rebuilt. The shards go back to the
    // pool when this call ends, whatever its outcome.
    Pending done = std::move(entry);
    pending_.erase(it);
    struct Recycle {
        Reassembler& self;
        Pending& entry;
        ~Recycle() { self.release(entry); }
    } recycle{*this, done};

    const std::size_t m = done.header.parity_shards;
    std::vector<const std::uint8_t*> data(n, nullptr);
    for (std::size_t i = 0; i < n; ++i)
        if (done.shards[i]) data[i] = done.shards[i]->data();

    std::vector<rs::RecoveredShard> rebuilt;
    const bool repaired = done.data_count < n;
    if (repaired) {
        std::vector<rs::ShardRef> have_data, have_parity;
        have_data.reserve(done.data_count);
        have_parity.reserve(done.parity_count);
        for (std::size_t i = 0; i < n; ++i)
            if (data[i])
                have_data.push_back({i, std::span<const std::uint8_t>(data[i], kShardBytes)});
        for (std::size_t j = 0; j < m; ++j)
            if (const auto& s = done.shards[n + j]) have_parity.push_back({j, *s});
        static const rs::Coder coder;
        auto r = coder.decode(n, m, have_data, have_parity);
        if (!r) return ProtoError::fec(std::move(r).error());
        rebuilt = std::move(*r);
        for (const auto& s : rebuilt) {
            if (s.index >= n || s.bytes.size() != kShardBytes)
                return ProtoError::fec(rs::CoderError{"rebuilt shard does not fit the frame"});
            data[s.index] = s.bytes.data();
        }
    }

    CompletedFrame out;
    ReassembledFrame& f = out.frame;
    const std::size_t length = done.header.frame_length;
    f.data.reserve(n * kShardBytes);
    for (std::size_t i = 0; i < n && f.data.size() < length; ++i) {
        if (!data[i]) return ProtoError::fec(rs::CoderError{"a data shard was not rebuilt"});
        const std::size_t take = std::min(kShardBytes, length - f.data.size());
        f.data.insert(f.data.end(), data[i], data[i] + take);
    }
    f.capture_us = done.header.capture_us;
    f.content = done.header.content;
    f.frame_number = frame;
    f.host_us = done.header.host_us;
    f.keyframe = done.header.keyframe;
    f.repaired = repaired;
    out.first_arrival_us = done.first_arrival_us;

    finish(frame);
    return std::optional<CompletedFrame>{std::move(out)};
}

ProtoResult<std::optional<ReassembledFrame>> Reassembler::push(
    std::span<const std::uint8_t> packet) {
    auto r = push_at(packet, 0);
    if (!r) return std::move(r).error();
    if (!r->has_value()) return std::optional<ReassembledFrame>{};
    return std::optional<ReassembledFrame>{std::move((*r)->frame)};
}

void Reassembler::finish(std::uint32_t frame) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (!is_newer(it->first, frame)) {
            release(it->second);
            it = pending_.erase(it);
            ++lost_;
        } else {
            ++it;
        }
    }
    last_ = frame;
}

}  // namespace ombrafell_stream_proto::reassembler
