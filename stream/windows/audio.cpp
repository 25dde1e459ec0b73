/*
 * Loopback capture and playback each run one session on the default output device's audio client,
 * found through `activate`. Capture polls the device, drains every pending packet into the sink,
 * and turns silent packets into zeros of the same length. Playback is the reverse: `Player::push`
 * appends packets to a shared `SampleQueue` under its mutex, and the "audio-playback" thread's
 * `play` fills the device buffer from that queue through a `RateConverter`. When `play` fails,
 * `run_playback` starts a new session until the stop flag is set.
 */
#include "stream/windows/audio.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "stream/log.hpp"
#include "stream/threads.hpp"

namespace ombrafell_stream::windows::audio {

using namespace stand_in;
using namespace std::chrono_literals;

namespace {

constexpr auto retry_wait = 500ms;

// The fixed format that loopback capture asks for: interleaved f32 stereo at 48 kHz.
constexpr WaveFormat capture_format{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0, {}};
constexpr std::uint32_t capture_flags =
    AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
constexpr ReferenceTime buffer_duration = 200000;  // 20 ms

}  // namespace

Error platform_error(HRESULT result) { return Error(hresult_message(result)); }

Result<std::unique_ptr<AudioClient>> activate() { return activate(*system_audio()); }

Result<std::unique_ptr<AudioClient>> activate(AudioSystem& system) {
    // COM has nothing to initialise on this system.
    std::unique_ptr<DeviceEnumerator> enumerator;
    HRESULT result = system.create_enumerator(enumerator);
    // A call that succeeds but leaves the enumerator empty is reported as E_POINTER, so the error
    // always carries a result code; the two steps below follow the same rule.
    if (failed(result) || !enumerator) return platform_error(failed(result) ? result : E_POINTER).context("opening audio");

    std::unique_ptr<AudioDevice> device;
    result = enumerator->get_default_audio_endpoint(device);
    if (failed(result) || !device) {
        return platform_error(failed(result) ? result : E_POINTER).context("no audio output device");
    }

    std::unique_ptr<AudioClient> client;
    result = device->activate(client);
    if (failed(result) || !client) return platform_error(failed(result) ? result : E_POINTER);
    return client;
}

// --- Loopback capture ---

Status capture(const StopCheck& stopped, const CaptureSink& sink) { return capture(*system_audio(), stopped, sink); }

Status capture(AudioSystem& system, const StopCheck& stopped, const CaptureSink& sink) {
    auto client = OMB_TRY(activate(system));
    HRESULT result = client->initialize(AUDCLNT_SHAREMODE_SHARED, capture_flags, buffer_duration, 0, capture_format);
    if (failed(result)) return platform_error(result).context("starting audio");

    std::unique_ptr<AudioCaptureClient> capture_client;
    result = client->get_capture_client(capture_client);
    if (failed(result)) return platform_error(result);
    if (!capture_client) return platform_error(E_POINTER);
    result = client->start();
    if (failed(result)) return platform_error(result);

    // Reused across silent packets so that zero runs are not allocated again each time.
    std::vector<float> zeros;
    for (;;) {
        if (stopped()) {
            (void)client->stop();
            return {};
        }
        // Polled rather than event-driven: the stop check and the drain below run about every 5
        // ms.
        std::this_thread::sleep_for(5ms);
        // Drains every pending packet before sleeping again; a next size of 0 means the device has
        // nothing more for now.
        for (;;) {
            std::uint32_t next = 0;
            result = capture_client->get_next_packet_size(next);
            if (failed(result)) return platform_error(result);
            if (next == 0) break;

            const std::uint8_t* data = nullptr;
            std::uint32_t frames = 0;
            std::uint32_t flags = 0;
            result = capture_client->get_buffer(data, frames, flags);
            if (failed(result)) return platform_error(result);
            // Two floats a frame for stereo, e.g. 480 frames give 960 samples.
            const std::size_t n = std::size_t{frames} * 2;
            // Silent or dataless packets still reach the sink as zeros of the same length, so the
            // sink's sample count keeps pace with the device's time.
            if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr) {
                zeros.assign(n, 0.0f);
                sink(zeros);
            } else {
                sink(std::span<const float>(reinterpret_cast<const float*>(data), n));
            }
            // The packet must be released with its frame count before the next one can be fetched.
            result = capture_client->release_buffer(frames);
            if (failed(result)) return platform_error(result);
        }
    }
}

// --- Playback ---

void append_bounded(std::deque<float>& samples, std::span<const float> packet) {
    samples.insert(samples.end(), packet.begin(), packet.end());
    const std::size_t n = samples.size();
    if (n > queue_limit) {
        // The cut keeps the front of the queue on a left/right boundary by dropping an even count.
        // For example, n = 7682 drops 4802 and leaves 2880; n = 7681 drops 7680 − 2880 = 4800 and
        // leaves 2881.
        const std::size_t drop = (n & ~std::size_t{1}) - queue_keep;
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

bool accepted_mix_format(const WaveFormat& format) {
    if (format.bits_per_sample != 32) return false;
    if (format.format_tag == WAVE_FORMAT_IEEE_FLOAT) return true;
    return format.format_tag == WAVE_FORMAT_EXTENSIBLE && format.sub_format == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

// The step is how many 48 kHz input pairs one device frame advances. At 44100 Hz it is about
// 1.088; at 96000 Hz it is 0.5, so each pair spans two output frames. Clamping to 1 avoids
// dividing by zero.
RateConverter::RateConverter(std::uint32_t device_rate, std::uint32_t device_channels)
    : step_(48000.0 / static_cast<double>(std::max<std::uint32_t>(device_rate, 1))),
      channels_(std::max<std::uint32_t>(device_channels, 1)) {}

RateConverter::Pair RateConverter::take(std::deque<float>& samples) {
    // A lone leftover sample cannot form a pair, so it is dropped and the converter plays silence.
    if (samples.size() < 2) {
        samples.clear();
        return {};
    }
    Pair pair{samples[0], samples[1]};
    samples.pop_front();
    samples.pop_front();
    return pair;
}

void RateConverter::produce(std::deque<float>& samples, float* frame) {
    // `position_` starts at 1.0, so the first call takes one pair into `current_` and ramps from
    // silent `previous_`. A step above 1 can consume several pairs in one call.
    while (position_ >= 1.0) {
        previous_ = current_;
        current_ = take(samples);
        position_ -= 1.0;
    }
    // The position is in [0, 1) here and blends `previous_` toward `current_`. For example, t =
    // 0.25 gives previous + 0.25 × (current − previous).
    const auto t = static_cast<float>(position_);
    const float left = previous_.left + (current_.left - previous_.left) * t;
    const float right = previous_.right + (current_.right - previous_.right) * t;
    if (channels_ == 1) {
        frame[0] = (left + right) * 0.5f;
    } else {
        // Channels beyond the first two get silence, and the pair goes to the first two.
        std::fill(frame, frame + channels_, 0.0f);
        frame[0] = left;
        frame[1] = right;
    }
    position_ += step_;
}

Status play(AudioSystem& system, SampleQueue& queue, const std::atomic<bool>& stop) {
    auto client = OMB_TRY(activate(system));

    std::unique_ptr<WaveFormat> mix;
    HRESULT result = client->get_mix_format(mix);
    if (failed(result)) return platform_error(result);
    if (!mix) return platform_error(E_POINTER);
    // Copied so that the format outlives `mix`, which is released below. A non-float format gets
    // E_NOTIMPL and fails through the same error path as a failed initialise.
    const WaveFormat format = *mix;
    // No conversion flags are given here, unlike capture; the device runs in its own format, and
    // `RateConverter` adapts the 48 kHz stereo queue to it.
    result = accepted_mix_format(format)
                 ? client->initialize(AUDCLNT_SHAREMODE_SHARED, 0, buffer_duration, 0, format)
                 : E_NOTIMPL;
    mix.reset();
    if (failed(result)) return platform_error(result).context("starting audio in the device's format");

    const std::uint32_t channels = std::max<std::uint32_t>(format.channels, 1);
    logging::info(log_target, "playing sound",
                  {logging::field("channels", channels), logging::field("rate", format.samples_per_sec)});

    std::unique_ptr<AudioRenderClient> render;
    result = client->get_render_client(render);
    if (failed(result)) return platform_error(result);
    if (!render) return platform_error(E_POINTER);
    std::uint32_t buffer_frames = 0;
    result = client->get_buffer_size(buffer_frames);
    if (failed(result)) return platform_error(result);
    result = client->start();
    if (failed(result)) return platform_error(result);

    RateConverter converter(format.samples_per_sec, channels);
    std::vector<float> frame(channels);
    const std::size_t frame_bytes = std::size_t{channels} * sizeof(float);
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) {
            (void)client->stop();
            return {};
        }
        std::this_thread::sleep_for(2ms);
        std::uint32_t padding = 0;
        result = client->get_current_padding(padding);
        if (failed(result)) return platform_error(result);
        // Free space is the buffer minus what the device still has queued; e.g. 960 frames with
        // 400 padding leave 560 to write.
        const std::uint32_t free = buffer_frames > padding ? buffer_frames - padding : 0;
        if (free == 0) continue;

        std::uint8_t* data = nullptr;
        result = render->get_buffer(free, data);
        if (failed(result)) return platform_error(result);
        if (data != nullptr) {
            // The queue is locked only while the free frames are converted, so `push` waits at
            // most one buffer fill.
            std::lock_guard lock(queue.mutex);
            for (std::uint32_t i = 0; i < free; ++i) {
                converter.produce(queue.samples, frame.data());
                // Frame i goes at byte offset i × channels × 4.
                std::memcpy(data + std::size_t{i} * frame_bytes, frame.data(), frame_bytes);
            }
        }
        result = render->release_buffer(free, 0);
        if (failed(result)) return platform_error(result);
    }
}

void run_playback(std::shared_ptr<AudioSystem> system, std::shared_ptr<SampleQueue> queue,
                  std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load(std::memory_order_relaxed)) {
        auto played = play(*system, *queue, *stop);
        // `play` returns ok only after the stop flag is set, so `continue` re-checks the flag and
        // exits.
        if (played) continue;
        logging::warn(log_target, "audio playback interrupted, retrying",
                      {logging::field("error", played.error().to_string())});
        std::this_thread::sleep_for(retry_wait);
    }
}

Result<Player> Player::start() { return start(system_audio()); }

Result<Player> Player::start(std::shared_ptr<AudioSystem> system) {
    auto queue = std::make_shared<SampleQueue>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The lambda holds its own shared pointers, so the thread keeps the queue and flag alive
    // however the `Player` is moved.
    auto thread = OMB_TRY(threads::start_named_thread("audio-playback", [system, queue, stop] {
        try {
            run_playback(system, queue, stop);
        } catch (...) {
            // A fault ends only the sound; the stream goes on without it.
        }
    }));
    return Player(std::move(queue), std::move(stop), std::move(thread));
}

Player& Player::operator=(Player&& other) noexcept {
    if (this != &other) {
        // The current thread is stopped and joined before another's state is taken, so no playback
        // thread is left running unowned.
        finish();
        queue_ = std::move(other.queue_);
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Player::~Player() { finish(); }

// After a move, `stop_` is empty and the thread is not joinable, so a moved-from player's `finish`
// does nothing. Otherwise `join` waits until the thread's next poll, within a few milliseconds,
// sees the flag.
void Player::finish() {
    if (stop_) stop_->store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

void Player::push(std::span<const float> packet) {
    std::lock_guard lock(queue_->mutex);
    append_bounded(queue_->samples, packet);
}

}  // namespace ombrafell_stream::windows::audio
