#include "stream/guest/receiver.hpp"

#include <algorithm>
#include <cstdint>

namespace ombrafell_stream::guest {
namespace {

std::uint64_t read_u64_le(std::span<const std::uint8_t> bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
    return v;
}

void receive_pong(Shared& shared, std::span<const std::uint8_t> payload) {
    if (payload.size() < 16) return;
    const std::uint64_t sent = read_u64_le(payload.subspan(0, 8));
    const std::uint64_t host = read_u64_le(payload.subspan(8, 8));
    std::lock_guard guard(shared.clock_mutex);
    shared.clock.add(sent, host, shared.local_us());
}

void receive_audio(Shared& shared, std::span<const std::uint8_t> payload) {
    if (payload.size() <= 4) return;
    std::lock_guard guard(shared.sound_mutex);
    if (!shared.sound) return;
    std::vector<float> samples;
    if (!shared.sound->decode(payload.subspan(4), samples)) return;
    std::lock_guard queue_guard(shared.sound->queue->mutex);
    windows::audio::append_bounded(shared.sound->queue->samples, samples);
}

Received received_of(ombrafell_stream_proto::reassembler::ReassembledFrame& frame, std::uint64_t completed_us) {
    Received received;
    received.data = std::move(frame.data);
    received.capture_us = frame.capture_us;
    received.content = frame.content;
    received.frame_number = frame.frame_number;
    received.host_us = frame.host_us;
    received.keyframe = frame.keyframe;
    received.repaired = frame.repaired;
    received.completed_us = completed_us;
    return received;
}

// Counts a whole frame where the stream is: the frames lost before it (which ask for a key
// frame), the period's figures, and the number the next one should carry. Called under the
// reassembly lock.
void count_frame(Shared& shared, Reassembly& state, const Received& frame, std::uint64_t abandoned) {
    const std::uint64_t lost = frames_lost_before(state.expected, frame.frame_number, abandoned, state.drops_seen);
    {
        std::lock_guard period_guard(shared.period_mutex);
        auto& period = shared.period;
        if (lost > 0) {
            shared.frames_lost.fetch_add(lost, std::memory_order_relaxed);
            period.lost = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(std::uint64_t{period.lost} + lost, UINT32_MAX));
            shared.keyframe.raise(frame.frame_number);
        }
        ++period.frames;
        if (frame.repaired) ++period.repaired;
        // The two clocks differ by an unknown constant: only changes of this figure count.
        if (!frame.keyframe) period.delays_us.push_back(frame.completed_us - frame.capture_us - frame.host_us);
    }
    state.drops_seen = abandoned;
    state.expected = frame.frame_number + 1;
}

void receive_video(Shared& shared, std::span<const std::uint8_t> payload) {
    shared.video_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
    {
        std::lock_guard guard(shared.period_mutex);
        shared.period.video_bytes += payload.size();
    }

    // At most two frames: one held back ahead of the stream that the stream has now reached,
    // and this one.
    std::optional<Received> reached;
    Received received;
    {
        std::lock_guard guard(shared.reassembly_mutex);
        auto& state = shared.reassembly;
        const std::uint64_t now_us = shared.local_us();
        auto pushed = state.reassembler.push_at(payload, now_us);
        if (!pushed || !*pushed) return;
        received = received_of((*pushed)->frame, now_us);
        const std::uint64_t abandoned = state.reassembler.lost();
        const std::uint32_t number = received.frame_number;

        if (state.reassembler.last() != number) {
            // The reassembler did not let it move the stream: wait for the next whole frame.
            state.ahead = Reassembly::Ahead{std::move(received), abandoned};
            return;
        }
        if (state.ahead && ombrafell_stream_proto::reassembler::is_newer(number, state.ahead->frame.frame_number)) {
            count_frame(shared, state, state.ahead->frame, state.ahead->abandoned);
            reached = std::move(state.ahead->frame);
        }
        state.ahead.reset();
        count_frame(shared, state, received, abandoned);
    }
    const Instant now = Clock::now();
    {
        std::lock_guard guard(shared.frames_mutex);
        if (reached) {
            reached->received = now;
            shared.frames.push_back(std::move(*reached));
        }
        received.received = now;
        shared.frames.push_back(std::move(received));
    }
    (void)shared.wake.set();
}

}  // namespace

std::uint64_t frames_lost_before(std::optional<std::uint32_t> expected, std::uint32_t number,
                                 std::uint64_t abandoned, std::uint64_t drops_seen) {
    const std::uint64_t dropped = abandoned > drops_seen ? abandoned - drops_seen : 0;
    if (!expected || number == *expected) return dropped;
    // Frames newer than the expected one only ever complete; numbering that went backwards
    // (a host that started counting again) says nothing about how many went missing.
    const std::uint32_t skipped = number - *expected;
    if (skipped > 0x7FFFFFFEu) return std::max<std::uint64_t>(dropped, 1);
    return std::max<std::uint64_t>(dropped, std::min(skipped, max_skipped_frames_counted));
}

void receive_media(Shared& shared, std::uint8_t kind, std::span<const std::uint8_t> payload) {
    switch (kind) {
        case video_kind:
            receive_video(shared, payload);
            break;
        case audio_kind:
            receive_audio(shared, payload);
            break;
        case pong_kind:
            receive_pong(shared, payload);
            break;
        default:
            break;
    }
}

client::MediaHandler media_handler(std::shared_ptr<Shared> shared) {
    return [shared = std::move(shared)](std::uint8_t kind, std::vector<std::uint8_t> payload) {
        receive_media(*shared, kind, payload);
    };
}

}  // namespace ombrafell_stream::guest
