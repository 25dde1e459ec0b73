// Sound on the default output device: loopback capture of what it plays (the host) and
// playback of the host's sound (the guest), with the guest's sample queue and its rate
// conversion and channel mapping.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "stream/error.hpp"
#include "stream/windows/stand_in/audio.hpp"

namespace ombrafell_stream::windows::audio {

inline constexpr const char* log_target = "ombrafell_stream::windows::audio";

// The platform's error for a failed call: its text for the result code.
Error platform_error(stand_in::HRESULT result);

// The audio client of the default output device.
Result<std::unique_ptr<stand_in::AudioClient>> activate();
Result<std::unique_ptr<stand_in::AudioClient>> activate(stand_in::AudioSystem& system);

// --- Loopback capture ---

// Receives each captured run of interleaved stereo f32 samples at 48 kHz.
using CaptureSink = std::function<void(std::span<const float>)>;
// Whether the capture should end; polled between device reads.
using StopCheck = std::function<bool()>;

// One capture session on the default output device: hands every captured buffer to `sink`
// until `stopped()` holds (ok) or a call fails (that error).
Status capture(const StopCheck& stopped, const CaptureSink& sink);
Status capture(stand_in::AudioSystem& system, const StopCheck& stopped, const CaptureSink& sink);

// --- Playback ---

// The queue of decoded samples (interleaved stereo f32 at 48 kHz) between the guest's media
// handler and the playback thread.
struct SampleQueue {
    std::mutex mutex;
    std::deque<float> samples;
};

// More samples than this after an append (80 ms of stereo at 48 kHz) and the queue is cut
// back to `queue_keep` (30 ms; one more when the length is odd).
inline constexpr std::size_t queue_limit = 7680;
inline constexpr std::size_t queue_keep = 2880;

// Appends one decoded packet's samples and applies the bounds. The caller holds the queue's
// mutex.
void append_bounded(std::deque<float>& samples, std::span<const float> packet);

// Whether the player can render into a device of this mix format (32-bit float only).
bool accepted_mix_format(const stand_in::WaveFormat& format);

// Turns the 48 kHz stereo queue into frames of the device: linear interpolation between
// consecutive pairs, the pair mapped onto the device's channels. Starts in silence.
class RateConverter {
public:
    RateConverter(std::uint32_t device_rate, std::uint32_t device_channels);

    // Writes one output frame of `channels()` floats, taking pairs from the front of
    // `samples` as it needs them (silence once they run out).
    void produce(std::deque<float>& samples, float* frame);

    std::uint32_t channels() const { return channels_; }
    double step() const { return step_; }

private:
    struct Pair {
        float left = 0;
        float right = 0;
    };
    static Pair take(std::deque<float>& samples);

    double position_ = 1.0;
    Pair previous_;
    Pair current_;
    double step_;
    std::uint32_t channels_;
};

// One playback session on the default output device: renders the queue until `stop` is set
// (ok) or a call fails (that error).
Status play(stand_in::AudioSystem& system, SampleQueue& queue, const std::atomic<bool>& stop);

// The body of the "audio-playback" thread: sessions until `stop` is set, a warning and
// 500 ms between a failed session and the next.
void run_playback(std::shared_ptr<stand_in::AudioSystem> system, std::shared_ptr<SampleQueue> queue,
                  std::shared_ptr<std::atomic<bool>> stop);

// Plays the host's sound on this device. The owner appends decoded samples to `queue()`
// (under its mutex, with `append_bounded`); releasing the player stops and joins its thread.
class Player {
public:
    static Result<Player> start();
    static Result<Player> start(std::shared_ptr<stand_in::AudioSystem> system);

    Player(Player&& other) noexcept = default;
    Player& operator=(Player&& other) noexcept;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    ~Player();

    const std::shared_ptr<SampleQueue>& queue() const { return queue_; }
    // Appends one decoded packet's samples under the queue's mutex and applies the bounds.
    void push(std::span<const float> packet);

private:
    Player(std::shared_ptr<SampleQueue> queue, std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
        : queue_(std::move(queue)), stop_(std::move(stop)), thread_(std::move(thread)) {}
    void finish();

    std::shared_ptr<SampleQueue> queue_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

}  // namespace ombrafell_stream::windows::audio
