// Rebuilds video frames from their packets, with Reed-Solomon repair of lost data
// shards, and gives up frames that cannot be completed within a window of four frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "stream-proto/packet.hpp"

namespace ombrafell_stream_proto::reassembler {

// Serial-number order of u32 frame numbers: a is newer than b when (a - b) mod 2^32 lies
// in 1..0x7FFFFFFE.
bool is_newer(std::uint32_t a, std::uint32_t b);
// Frame k is at least four behind frame a when (a - k) mod 2^32 lies in 4..0x7FFFFFFE.
bool at_least_four_behind(std::uint32_t k, std::uint32_t a);
// Frame a is newer than frame b by more than the four-frame window: (a - b) mod 2^32 lies
// in 5..0x7FFFFFFE.
bool beyond_window(std::uint32_t a, std::uint32_t b);

struct ReassembledFrame {
    std::vector<std::uint8_t> data;  // exactly frame_length bytes
    std::uint64_t capture_us = 0;
    ContentRect content;
    std::uint32_t frame_number = 0;
    std::uint32_t host_us = 0;
    bool keyframe = false;
    bool repaired = false;  // missing data shards were rebuilt from parity
};

struct CompletedFrame {
    ReassembledFrame frame;
    std::uint64_t first_arrival_us = 0;  // arrival time of the frame's first packet
};

// One frame in progress.
struct Pending {
    using Shard = std::array<std::uint8_t, packet::kShardBytes>;
    // A received shard and its shard index: data shards below data_shards, parity shards
    // (recovery index + data_shards) above.
    struct Held {
        std::uint16_t index = 0;
        std::unique_ptr<Shard> shard;
    };

    std::uint64_t first_arrival_us = 0;
    // The header of the packet that created the entry; its shard counts bind every later
    // packet of the frame.
    packet::PacketHeader header;
    // The shards at hand, in ascending index order: memory follows what arrived, not
    // what the header claims.
    std::vector<Held> shards;
    std::size_t data_count = 0;
    std::size_t parity_count = 0;
    // The header's shard counts are none that a sender makes: the frame never completes,
    // its shards are not kept, and it is counted as lost when it is given up.
    bool refused = false;

    std::size_t held() const { return data_count + parity_count; }
};

class Reassembler {
public:
    // Bounds on what untrusted packets can make the reassembler hold. A sender that
    // follows the protocol keeps a handful of frames in progress, far below either.
    static constexpr std::size_t kMaxPendingFrames = 16;
    static constexpr std::size_t kMaxHeldShards = std::size_t{1} << 17;  // 128 MiB of shards

    // Feeds one packet received at now_us (any monotonic microsecond count). Returns the
    // frame this packet completes, nothing, or the packet's refusal.
    ProtoResult<std::optional<CompletedFrame>> push_at(std::span<const std::uint8_t> packet,
                                                       std::uint64_t now_us);
    // push_at with arrival time 0, without the arrival time.
    ProtoResult<std::optional<ReassembledFrame>> push(std::span<const std::uint8_t> packet);

    // Gives up every pending frame that is not newer than `frame` (counting each as lost)
    // and makes `frame` the newest finished one.
    void finish(std::uint32_t frame);

    // Frames given up since creation.
    std::uint64_t lost() const { return lost_; }
    // The newest frame completed or given up. A frame beyond the window ahead of the newest
    // complete frame does not move it: a packet numbered far ahead, given up or even
    // complete, must not make the stream's own frames look old. Such a frame that completes
    // is still returned, and the stream moves there once a frame within the window after it
    // completes next, as after an outage that no frame of the window survived.
    std::optional<std::uint32_t> last() const { return last_; }
    std::size_t pending_frames() const { return pending_.size(); }
    std::size_t held_shards() const { return held_; }

private:
    // Shard buffers are recycled between frames, so that steady streaming does not
    // allocate per packet; the spare pool is capped.
    static constexpr std::size_t kSpareShards = 4096;
    std::unique_ptr<Pending::Shard> take_shard();
    void release(Pending& entry);

    void give_up(std::map<std::uint32_t, Pending>::iterator it, bool may_set_last);
    // Gives up every pending frame that is not newer than `frame`, counting each as lost.
    void give_up_through(std::uint32_t frame);
    void enforce_bounds(std::uint32_t current, std::size_t incoming_shards);

    std::optional<std::uint32_t> last_;
    // The newest frame that completed where the stream was, and the last frame that
    // completed beyond the window ahead of it (returned, but not yet where the stream is).
    std::optional<std::uint32_t> newest_complete_;
    std::optional<std::uint32_t> ahead_;
    // The last frame returned beyond the window ahead of the stream, kept also after frames
    // where the stream is complete, until the stream comes within the window of it.
    std::optional<std::uint32_t> returned_ahead_;
    std::map<std::uint32_t, Pending> pending_;
    std::uint64_t lost_ = 0;
    std::size_t held_ = 0;
    std::vector<std::unique_ptr<Pending::Shard>> spare_;
};

}  // namespace ombrafell_stream_proto::reassembler
