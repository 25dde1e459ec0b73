// What the guest's threads share during a stream: the media receiver (on "udp-receive")
// fills it, "guest-control" reads and resets the period counters, "guest-controllers" reads
// the running flag and the clock, and the render loop takes the frames.
//
// Lock order: the reassembly state before the period counters; the sound before its sample
// queue. The frame queue and the clock samples are always locked alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "stream-proto/reassembler.hpp"
#include "stream/clock.hpp"
#include "stream/error.hpp"
#include "stream/windows/audio.hpp"
#include "stream/windows/window.hpp"

namespace ombrafell_stream::guest {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// One whole video frame waiting for the render loop.
struct Received {
    std::vector<std::uint8_t> data;
    std::uint64_t capture_us = 0;  // on the host's stream clock
    ombrafell_stream_proto::ContentRect content;
    std::uint32_t frame_number = 0;
    std::uint32_t host_us = 0;  // host processing, capture to packetizing
    bool keyframe = false;
    bool repaired = false;
    std::uint64_t completed_us = 0;  // local microseconds when its last packet came
    Instant received;                // when it was queued
};

// The sound of a stream: the Opus decoder and the player it feeds, kept together.
struct Sound {
    // Appends the samples of one Opus packet, or fails.
    std::function<Status(std::span<const std::uint8_t> packet, std::vector<float>& out)> decode;
    // The player's queue of decoded samples.
    std::shared_ptr<windows::audio::SampleQueue> queue;
    // Whatever keeps the playback running; released with the sound.
    std::shared_ptr<void> player;
};

// This device's sound: FFmpeg's Opus decoder and a player on the default output device.
Result<Sound> open_sound();

// The reassembler and what the receiver remembers between completed frames.
struct Reassembly {
    ombrafell_stream_proto::reassembler::Reassembler reassembler;
    std::optional<std::uint32_t> expected;  // the number the next completed frame should carry
    std::uint64_t drops_seen = 0;           // the reassembler's abandoned frames at the last one

    // A whole frame beyond the reassembler's window ahead of the stream, with the
    // reassembler's abandoned frames when it came. It is held back until the next whole frame
    // tells whether the stream went on from it (after an outage: it is counted and queued
    // then) or stayed where it was (it is dropped, and costs the stream nothing).
    struct Ahead {
        Received frame;
        std::uint64_t abandoned = 0;
    };
    std::optional<Ahead> ahead;
};

// What the receiver counted since the control thread's last report.
struct Period {
    std::uint64_t video_bytes = 0;
    std::uint32_t frames = 0;
    std::uint32_t repaired = 0;
    std::uint32_t lost = 0;
    std::vector<std::uint64_t> delays_us;  // completion − capture − host processing, wrapping
    Instant start;
};

// "Key frame wanted", with the frame a key frame must be to end it. A loss found at frame N
// (or a picture that frame N - 1 broke) is mended only by a key frame numbered N or later: a
// key frame from before the loss leaves the request standing. The receiver and the render
// loop raise it from their threads, the render loop ends it, the control thread reads it.
class KeyframeRequest {
public:
    // Raised at creation: the first key frame of the stream ends it, whatever its number.
    KeyframeRequest() = default;

    bool wanted() const { return (state_.load() & wanted_bit) != 0; }
    // Raises the request for frames from `number` on; a request already raised for a later
    // frame keeps its number.
    void raise(std::uint32_t number);
    // Ends the request when key frame `number` mends it; whether it did (true when none was
    // raised).
    bool end_with(std::uint32_t number);

private:
    static constexpr std::uint64_t wanted_bit = std::uint64_t{1} << 32;
    static constexpr std::uint64_t any_bit = std::uint64_t{1} << 33;  // any key frame ends it
    std::atomic<std::uint64_t> state_{wanted_bit | any_bit};
};

class Shared {
public:
    // Running and key frame wanted start set; the clock origin and the first period start
    // now.
    Shared(windows::window::WakeEvent wake, std::optional<Sound> sound);

    const Instant clock_origin;

    // Microseconds since the clock origin, saturating.
    std::uint64_t local_us() const { return local_us(Clock::now()); }
    std::uint64_t local_us(Instant at) const;

    std::mutex sound_mutex;
    std::optional<Sound> sound;

    std::mutex frames_mutex;
    std::deque<Received> frames;

    std::mutex reassembly_mutex;
    Reassembly reassembly;

    std::mutex clock_mutex;
    clock::ClockSync clock;

    const windows::window::WakeEvent wake;

    std::atomic<std::uint64_t> frames_lost{0};
    std::atomic<std::uint64_t> video_bytes{0};

    std::mutex period_mutex;
    Period period;

    std::atomic<bool> running{true};
    KeyframeRequest keyframe;

    // Takes every frame queued so far, oldest first.
    std::deque<Received> take_frames();
    // Takes the period's counters and starts a new period at `now`.
    Period take_period(Instant now);
};

}  // namespace ombrafell_stream::guest
