// A scripted audio device for tests of the capture and playback sessions: it answers every
// call from its script and keeps what it was given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "stream/windows/stand_in/audio.hpp"

namespace ombrafell_test {

namespace sa = ombrafell_stream::windows::stand_in;

// Builds 32-bit IEEE float samples, 4 bytes per sample. For 2 channels at 48000, that gives 384000
// bytes per second and a block of 8 bytes.
inline sa::WaveFormat float_format(std::uint16_t channels, std::uint32_t rate) {
    return sa::WaveFormat{sa::WAVE_FORMAT_EXTENSIBLE, channels, rate, rate * channels * 4u,
                          static_cast<std::uint16_t>(channels * 4), 32, 22, sa::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT};
}

// Every enumerator, device, client, capture and render object it hands out holds the same State.
// Together they read one Script and record into one Seen.
class ScriptedAudio final : public sa::AudioSystem {
public:
    // Frames are counted as samples.size()/2 whatever the mix format says. null_data reports the
    // frame count with a null data pointer.
    struct Packet {
        std::vector<float> samples;  // interleaved stereo
        std::uint32_t flags = 0;
        bool null_data = false;
    };
    struct Script {
        sa::HRESULT enumerator = sa::S_OK;
        sa::HRESULT endpoint = sa::S_OK;
        sa::WaveFormat mix = float_format(2, 48000);
        // Returned unchanged by get_buffer_size. Nothing here checks it against what is rendered.
        std::uint32_t buffer_frames = 96;
        std::deque<Packet> packets;  // what capture hands out, one per poll
    };
    // Every field is written under its mutex except fail. fail is atomic, so a test thread can set
    // it without locking.
    struct Seen {
        std::mutex mutex;
        std::vector<float> rendered;  // every frame written, as the device's floats
        std::uint32_t stream_flags = 0;
        sa::WaveFormat format;
        int sessions = 0;
        int stops = 0;
        std::vector<std::chrono::steady_clock::time_point> openings;  // each time the device was looked for
        // The double never clears it. While it is set, get_next_packet_size, the render get_buffer
        // and get_current_padding all return AUDCLNT_E_DEVICE_INVALIDATED.
        std::atomic<bool> fail{false};  // the next device call fails as if the device were removed
    };

    explicit ScriptedAudio(Script script) : state_(std::make_shared<State>(std::move(script))) {}
    Seen& seen() { return state_->seen; }

    // The time is recorded before the enumerator result is checked, so failed attempts are timed
    // too. This lets tests measure how often the device is looked for.
    sa::HRESULT create_enumerator(std::unique_ptr<sa::DeviceEnumerator>& out) override {
        {
            std::lock_guard lock(state_->seen.mutex);
            state_->seen.openings.push_back(std::chrono::steady_clock::now());
        }
        if (sa::failed(state_->script.enumerator)) return state_->script.enumerator;
        out = std::make_unique<Enumerator>(state_);
        return sa::S_OK;
    }

private:
    // mutex guards the packet queue. seen.mutex guards the records. The two locks are never held
    // together.
    struct State {
        explicit State(Script s) : script(std::move(s)) {}
        std::mutex mutex;
        Script script;
        Seen seen;
    };

    struct Capture final : sa::AudioCaptureClient {
        explicit Capture(std::shared_ptr<State> s) : state(std::move(s)) {}
        std::shared_ptr<State> state;
        // The packet taken from the queue and not yet released.
        std::optional<Packet> current;
        sa::HRESULT get_next_packet_size(std::uint32_t& frames) override {
            if (state->seen.fail) return sa::AUDCLNT_E_DEVICE_INVALIDATED;
            std::lock_guard lock(state->mutex);
            // A new packet is taken only when none is held. Repeated size queries without a
            // release keep reporting the same packet, and an empty queue reports 0 frames.
            if (!current && !state->script.packets.empty()) {
                current = std::move(state->script.packets.front());
                state->script.packets.pop_front();
            }
            // For example, 10 interleaved samples give 5 frames.
            frames = current ? static_cast<std::uint32_t>(current->samples.size() / 2) : 0;
            return sa::S_OK;
        }
        sa::HRESULT get_buffer(const std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags) override {
            // Without a packet taken by get_next_packet_size, this returns the success code
            // AUDCLNT_S_BUFFER_EMPTY and leaves the outputs unset.
            if (!current) return sa::AUDCLNT_S_BUFFER_EMPTY;
            data = current->null_data ? nullptr : reinterpret_cast<const std::uint8_t*>(current->samples.data());
            frames = static_cast<std::uint32_t>(current->samples.size() / 2);
            flags = current->flags;
            return sa::S_OK;
        }
        // Drops the held packet whatever frame count is passed, so the next size query takes a
        // fresh one.
        sa::HRESULT release_buffer(std::uint32_t) override {
            current.reset();
            return sa::S_OK;
        }
    };

    struct Render final : sa::AudioRenderClient {
        Render(std::shared_ptr<State> s, std::uint32_t channels) : state(std::move(s)), channels(channels) {}
        std::shared_ptr<State> state;
        std::uint32_t channels;
        std::vector<float> buffer;
        sa::HRESULT get_buffer(std::uint32_t frames, std::uint8_t*& data) override {
            if (state->seen.fail) return sa::AUDCLNT_E_DEVICE_INVALIDATED;
            // Filling with -9.0f makes any sample the caller did not overwrite show up as -9 in
            // rendered.
            buffer.assign(std::size_t{frames} * channels, -9.0f);
            data = reinterpret_cast<std::uint8_t*>(buffer.data());
            return sa::S_OK;
        }
        sa::HRESULT release_buffer(std::uint32_t frames, std::uint32_t) override {
            std::lock_guard lock(state->seen.mutex);
            // Appends only the first frames*channels floats. Releasing fewer frames than were
            // requested records just those.
            state->seen.rendered.insert(state->seen.rendered.end(), buffer.begin(),
                                        buffer.begin() + static_cast<std::ptrdiff_t>(std::size_t{frames} * channels));
            return sa::S_OK;
        }
    };

    struct Client final : sa::AudioClient {
        explicit Client(std::shared_ptr<State> s) : state(std::move(s)) {}
        std::shared_ptr<State> state;
        std::uint32_t channels = 0;
        sa::HRESULT get_mix_format(std::unique_ptr<sa::WaveFormat>& format) override {
            // Returns a fresh copy of the scripted mix on every call.
            format = std::make_unique<sa::WaveFormat>(state->script.mix);
            return sa::S_OK;
        }
        sa::HRESULT initialize(std::uint32_t, std::uint32_t flags, sa::ReferenceTime, sa::ReferenceTime,
                               const sa::WaveFormat& format) override {
            // Each initialize counts as one session and overwrites the recorded flags and format.
            // Its channel count becomes the width of later render clients.
            std::lock_guard lock(state->seen.mutex);
            state->seen.stream_flags = flags;
            state->seen.format = format;
            ++state->seen.sessions;
            channels = format.channels;
            return sa::S_OK;
        }
        sa::HRESULT get_buffer_size(std::uint32_t& frames) override {
            frames = state->script.buffer_frames;
            return sa::S_OK;
        }
        sa::HRESULT get_current_padding(std::uint32_t& frames) override {
            if (state->seen.fail) return sa::AUDCLNT_E_DEVICE_INVALIDATED;
            // Reporting no padding means a writer always finds the whole buffer free.
            frames = 0;  // the device has played everything it was given
            return sa::S_OK;
        }
        sa::HRESULT start() override { return sa::S_OK; }
        sa::HRESULT stop() override {
            std::lock_guard lock(state->seen.mutex);
            ++state->seen.stops;
            return sa::S_OK;
        }
        sa::HRESULT get_capture_client(std::unique_ptr<sa::AudioCaptureClient>& out) override {
            out = std::make_unique<Capture>(state);
            return sa::S_OK;
        }
        sa::HRESULT get_render_client(std::unique_ptr<sa::AudioRenderClient>& out) override {
            // Passes channels as they stand now, so a client fetched before initialize would get
            // 0.
            out = std::make_unique<Render>(state, channels);
            return sa::S_OK;
        }
    };

    struct Device final : sa::AudioDevice {
        explicit Device(std::shared_ptr<State> s) : state(std::move(s)) {}
        std::shared_ptr<State> state;
        sa::HRESULT activate(std::unique_ptr<sa::AudioClient>& out) override {
            // Every activation makes a new Client, with channels reset to 0 until it is
            // initialized.
            out = std::make_unique<Client>(state);
            return sa::S_OK;
        }
    };

    struct Enumerator final : sa::DeviceEnumerator {
        explicit Enumerator(std::shared_ptr<State> s) : state(std::move(s)) {}
        std::shared_ptr<State> state;
        sa::HRESULT get_default_audio_endpoint(std::unique_ptr<sa::AudioDevice>& out) override {
            // A failing endpoint result is returned without creating a device.
            if (sa::failed(state->script.endpoint)) return state->script.endpoint;
            out = std::make_unique<Device>(state);
            return sa::S_OK;
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace ombrafell_test
