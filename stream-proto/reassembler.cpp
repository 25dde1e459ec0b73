#include "stream-proto/reassembler.hpp"

#include <algorithm>
#include <cstring>

#include "stream-proto/packetizer.hpp"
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

bool beyond_window(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t d = a - b;
    return d > 4 && d <= 0x7FFFFFFEu;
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
        if (s.shard && spare_.size() < kSpareShards) spare_.push_back(std::move(s.shard));
    entry.shards.clear();
    entry.data_count = entry.parity_count = 0;
}

void Reassembler::give_up(std::map<std::uint32_t, Pending>::iterator it, bool may_set_last) {
    const std::uint32_t frame = it->first;
    release(it->second);
    pending_.erase(it);
    ++lost_;
    if (!may_set_last || (newest_complete_ && beyond_window(frame, *newest_complete_))) return;
    if (!last_ || is_newer(frame, *last_)) last_ = frame;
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
    // A frame completed ahead of the stream was returned already.
    if (returned_ahead_ && frame == *returned_ahead_) return std::optional<CompletedFrame>{};

    auto it = pending_.find(frame);
    if (it == pending_.end()) {
        it = pending_.emplace(frame, Pending{}).first;
        Pending& p = it->second;
        p.first_arrival_us = now_us;
        p.header = h;
        p.refused = !packetizer::producible(h.frame_length, h.data_shards, h.parity_shards);
        enforce_bounds(frame, 0);
    }
    Pending& entry = it->second;
    if (h.data_shards != entry.header.data_shards || h.parity_shards != entry.header.parity_shards)
        return ProtoError::malformed(ProtoError::Reason::ShardCountsChanged);

    const std::size_t n = entry.header.data_shards;
    auto place = std::lower_bound(entry.shards.begin(), entry.shards.end(), h.shard_index,
                                  [](const Pending::Held& held, std::uint16_t index) { return held.index < index; });
    if (!entry.refused && (place == entry.shards.end() || place->index != h.shard_index)) {
        const auto offset = place - entry.shards.begin();
        enforce_bounds(frame, 1);
        auto shard = take_shard();
        std::memcpy(shard->data(), decoded->shard.data(), kShardBytes);
        entry.shards.insert(entry.shards.begin() + offset, Pending::Held{h.shard_index, std::move(shard)});
        ++held_;
        if (h.shard_index < n)
            ++entry.data_count;
        else
            ++entry.parity_count;
    }

    if (entry.refused || entry.held() < n) {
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
    for (const auto& s : done.shards)
        if (s.index < n) data[s.index] = s.shard->data();

    std::vector<rs::RecoveredShard> rebuilt;
    const bool repaired = done.data_count < n;
    if (repaired) {
        // Just as many parity shards as are missing, the lowest first. With more parity than
        // data shards the parity shards sit after all the data on the coder's points, the
        // same for any parity count above the data count: counting only up to the last one
        // used keeps the coder's work to the shards at hand rather than the header's count.
        const std::size_t missing = n - done.data_count;
        std::vector<rs::ShardRef> have_data, have_parity;
        have_data.reserve(done.data_count);
        have_parity.reserve(missing);
        for (const auto& s : done.shards) {
            if (s.index < n) {
                have_data.push_back({s.index, *s.shard});
            } else if (have_parity.size() < missing) {
                have_parity.push_back({s.index - n, *s.shard});
            }
        }
        const std::size_t m_used = m <= n ? m : std::max(n + 1, have_parity.back().index + 1);
        static const rs::Coder coder;
        auto r = coder.decode(n, m_used, have_data, have_parity);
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

    const bool where_the_stream_is = !newest_complete_ || !beyond_window(frame, *newest_complete_) ||
                                     (ahead_ && is_newer(frame, *ahead_) && !beyond_window(frame, *ahead_));
    if (where_the_stream_is) {
        finish(frame);
        newest_complete_ = frame;
        ahead_.reset();
        // Until the stream comes within the window of a frame returned ahead of it, that
        // frame's late packets are ignored: it is returned once.
        if (returned_ahead_ && !beyond_window(*returned_ahead_, frame)) returned_ahead_.reset();
    } else {
        // The frames still in progress behind it are given up now, as when the stream moves,
        // so that their loss counts with the gap this frame leaves and not once more later.
        give_up_through(frame);
        ahead_ = frame;
        returned_ahead_ = frame;
    }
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
    give_up_through(frame);
    last_ = frame;
}

void Reassembler::give_up_through(std::uint32_t frame) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (!is_newer(it->first, frame)) {
            release(it->second);
            it = pending_.erase(it);
            ++lost_;
        } else {
            ++it;
        }
    }
}

}  // namespace ombrafell_stream_proto::reassembler
