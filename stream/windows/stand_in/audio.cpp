/*
 * Implements the audio system interfaces on a PulseAudio server. PulseSystem opens one Connection,
 * a threaded main loop with its context, for each enumerator. The enumerator looks up the server's
 * default sink, and a device hands out clients bound to that sink. A client's initialize creates
 * one Stream, recording from the sink's monitor for loopback or playing to the sink otherwise, and
 * shares it with the capture or render client it gives out. Each call into the server runs with
 * the loop locked through Locked. Waits block in pa_threaded_mainloop_wait until a state or reply
 * callback calls wake, and losing the server or stream is reported as a device invalidated.
 */
#include "stream/windows/stand_in/audio.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <utility>
#include <vector>

namespace ombrafell_stream::windows::stand_in {
namespace {

// Holds the main loop's lock for a scope. Callbacks run on the loop's own thread and wake
// waiters with a signal.
class Locked {
public:
    // The lock is taken in the constructor and released in the destructor. Copying is deleted so
    // each lock is released exactly once.
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// A second argument of 0 means the loop thread does not wait for the woken thread to accept the
// signal.
void wake(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// One connection to the server: a main loop thread and its context. Everything that uses
// it holds a reference, so the connection ends with the last of them.
class Connection {
public:
    // On each early return, connection goes out of scope and its destructor tears down whatever
    // was created so far. out is set only once the context is ready.
    static HRESULT open(const std::optional<std::string>& server, std::shared_ptr<Connection>& out) {
        auto connection = std::shared_ptr<Connection>(new Connection());
        connection->loop = pa_threaded_mainloop_new();
        if (connection->loop == nullptr) return E_OUTOFMEMORY;
        connection->context = pa_context_new(pa_threaded_mainloop_get_api(connection->loop), "ombrafell");
        if (connection->context == nullptr) return E_OUTOFMEMORY;
        // The state callback wakes waiters so that the loop below re-reads the context state after
        // every change.
        pa_context_set_state_callback(
            connection->context, [](pa_context*, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); },
            connection->loop);
        // The loop thread must be running before connecting, because the state changes are
        // delivered on it; connecting then happens under the lock.
        if (pa_threaded_mainloop_start(connection->loop) < 0) return E_FAIL;

        Locked lock(connection->loop);
        // NOAUTOSPAWN means no server is started on demand; an empty server option connects to the
        // default one.
        if (pa_context_connect(connection->context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0) {
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
        }
        // Waits until the context is ready; a failed or terminated state ends the wait with an
        // error instead of blocking forever.
        for (;;) {
            const auto state = pa_context_get_state(connection->context);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
            pa_threaded_mainloop_wait(connection->loop);
        }
        out = std::move(connection);
        return S_OK;
    }

    ~Connection() {
        // The loop thread is stopped first, so no callback runs while the context is disconnected
        // and released.
        if (loop != nullptr) pa_threaded_mainloop_stop(loop);
        if (context != nullptr) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) pa_threaded_mainloop_free(loop);
    }

    // Under the lock.
    bool alive() const { return pa_context_get_state(context) == PA_CONTEXT_READY; }

    // Waits, under the lock, until the operation has finished or the connection has failed.
    bool finish(pa_operation* operation) {
        // A null operation means the request could not be sent.
        if (operation == nullptr) return false;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && alive()) pa_threaded_mainloop_wait(loop);
        // If the connection died first, the operation is still running and done is false.
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        return done;
    }

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

private:
    Connection() = default;
};

// name is the sink that playback connects to and monitor is the source that loopback records from;
// rate and channels become the mix format.
struct SinkInfo {
    std::string name;
    std::string monitor;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
};

// A stream on the server, shared by the audio client and the service it hands out.
struct Stream {
    // The reference keeps the connection alive for as long as any client still uses this stream.
    std::shared_ptr<Connection> connection;
    pa_stream* stream = nullptr;
    std::size_t frame_bytes = 0;
    // The buffer size in frames; for playback it is replaced by the length that the server grants.
    std::uint32_t buffer_frames = 0;

    ~Stream() {
        // The callback is cleared before disconnecting so that no wake reaches a stream being
        // released.
        Locked lock(connection->loop);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    // Under the lock.
    bool alive() const { return connection->alive() && pa_stream_get_state(stream) == PA_STREAM_READY; }

    // Frames queued for the device and not yet played (playback streams); under the lock.
    HRESULT padding(std::uint32_t& frames) const {
        const std::size_t writable = pa_stream_writable_size(stream);
        // A result of (size_t)-1 is the library's error value, taken here as the device being
        // lost.
        if (writable == static_cast<std::size_t>(-1)) return AUDCLNT_E_DEVICE_INVALIDATED;
        const auto free = static_cast<std::uint32_t>(writable / frame_bytes);
        // Padding is the buffer minus the free frames, floored at 0. For example, a 4800-frame
        // buffer with 7680 writable bytes at 8 bytes per frame has 960 free frames, so 3840 frames
        // of padding.
        frames = free >= buffer_frames ? 0 : buffer_frames - free;
        return S_OK;
    }
};

// Only 32-bit float, 16-bit PCM and 32-bit PCM are accepted, whether given by format tag or by an
// extensible sub-format.
HRESULT sample_spec(const WaveFormat& format, pa_sample_spec& spec) {
    const bool extensible = format.format_tag == WAVE_FORMAT_EXTENSIBLE;
    const bool is_float = format.format_tag == WAVE_FORMAT_IEEE_FLOAT ||
                          (extensible && format.sub_format == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    const bool is_pcm = format.format_tag == WAVE_FORMAT_PCM ||
                        (extensible && format.sub_format == KSDATAFORMAT_SUBTYPE_PCM);
    if (is_float && format.bits_per_sample == 32) {
        spec.format = PA_SAMPLE_FLOAT32LE;
    } else if (is_pcm && format.bits_per_sample == 16) {
        spec.format = PA_SAMPLE_S16LE;
    } else if (is_pcm && format.bits_per_sample == 32) {
        spec.format = PA_SAMPLE_S32LE;
    } else {
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    spec.rate = format.samples_per_sec;
    spec.channels = static_cast<std::uint8_t>(format.channels);
    // block_align must be exactly one frame; stereo 32-bit needs 2 * 32 / 8 = 8.
    if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec) ||
        format.block_align != format.channels * format.bits_per_sample / 8) {
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    return S_OK;
}

// Holds at most one packet: a copy of the current fragment, kept until a release with a nonzero
// count.
class PulseCaptureClient final : public AudioCaptureClient {
public:
    explicit PulseCaptureClient(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

    HRESULT get_next_packet_size(std::uint32_t& frames) override {
        Locked lock(stream_->connection->loop);
        if (HRESULT r = peek(); failed(r)) return r;
        // Reports the frames of the current packet, or 0 when nothing is queued.
        frames = peeked_ ? static_cast<std::uint32_t>(bytes_ / stream_->frame_bytes) : 0;
        return S_OK;
    }

    HRESULT get_buffer(const std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags) override {
        Locked lock(stream_->connection->loop);
        if (HRESULT r = peek(); failed(r)) return r;
        data = nullptr;
        frames = 0;
        flags = 0;
        // With no packet, the outputs are left cleared and the success code for an empty buffer is
        // returned.
        if (!peeked_) return AUDCLNT_S_BUFFER_EMPTY;
        frames = static_cast<std::uint32_t>(bytes_ / stream_->frame_bytes);
        // A hole in the recording comes without data: silence.
        if (hole_) {
            flags = AUDCLNT_BUFFERFLAGS_SILENT;
        } else {
            data = packet_.data();
        }
        return S_OK;
    }

    HRESULT release_buffer(std::uint32_t frames) override {
        Locked lock(stream_->connection->loop);
        if (!stream_->alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        // Releasing when no packet is held is allowed only for 0 frames.
        if (!peeked_) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
        if (frames == 0) return S_OK;  // keeps the packet for the next get_buffer
        // Any nonzero count releases the whole packet, even when it is fewer frames than were
        // handed out.
        peeked_ = false;
        return S_OK;
    }

private:
    // Under the lock: makes the next fragment, if any, the current packet.
    HRESULT peek() {
        if (!stream_->alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        // The held packet stays current until it is released, so repeated calls return the same
        // data.
        if (peeked_) return S_OK;
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_->stream, &data, &bytes) < 0) return AUDCLNT_E_DEVICE_INVALIDATED;
        // No bytes means nothing is queued, and there is no fragment to drop.
        if (bytes == 0) return S_OK;
        // The fragment is copied out and the server's block let go at once: a block still
        // held when the lock is released would stall the connection's own thread, with the
        // lock taken, if the server went away meanwhile (it waits for every block to be let go).
        if (bytes >= stream_->frame_bytes) {
            // A non-empty fragment with null data is a hole; only its length is kept, and
            // get_buffer reports it as silence.
            hole_ = data == nullptr;
            if (!hole_) packet_.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + bytes);
            bytes_ = bytes;
            peeked_ = true;
        }
        // Less than one frame is nothing to hand out: it is let go as well.
        if (pa_stream_drop(stream_->stream) < 0) {
            // If the drop fails, any packet just taken is discarded along with the error.
            peeked_ = false;
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        return S_OK;
    }

    std::shared_ptr<Stream> stream_;
    bool peeked_ = false;
    bool hole_ = false;
    std::vector<std::uint8_t> packet_;
    std::size_t bytes_ = 0;
};

// get_buffer hands out a zeroed scratch buffer, and release_buffer writes the filled part of it to
// the server.
class PulseRenderClient final : public AudioRenderClient {
public:
    explicit PulseRenderClient(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

    HRESULT get_buffer(std::uint32_t frames, std::uint8_t*& data) override {
        Locked lock(stream_->connection->loop);
        if (!stream_->alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        std::uint32_t padding = 0;
        if (HRESULT r = stream_->padding(padding); failed(r)) return r;
        // For example, a 4800-frame buffer with 3840 frames of padding allows at most 960 frames.
        if (frames > stream_->buffer_frames - padding) return AUDCLNT_E_BUFFER_TOO_LARGE;
        scratch_.assign(std::size_t{frames} * stream_->frame_bytes, 0);
        granted_ = frames;
        data = scratch_.data();
        return S_OK;
    }

    HRESULT release_buffer(std::uint32_t frames, std::uint32_t flags) override {
        Locked lock(stream_->connection->loop);
        if (!stream_->alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        // granted_ is cleared on every release, so a second release of any nonzero count fails
        // until get_buffer is called again.
        if (frames > granted_) return E_INVALIDARG;
        granted_ = 0;
        if (frames == 0) return S_OK;
        const std::size_t bytes = std::size_t{frames} * stream_->frame_bytes;
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) std::memset(scratch_.data(), 0, bytes);
        // Written at the current position; with no free callback the library copies the bytes, so
        // scratch_ can be reused at once.
        if (pa_stream_write(stream_->stream, scratch_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        return S_OK;
    }

private:
    std::shared_ptr<Stream> stream_;
    std::vector<std::uint8_t> scratch_;
    std::uint32_t granted_ = 0;
};

class PulseClient final : public AudioClient {
public:
    PulseClient(std::shared_ptr<Connection> connection, SinkInfo sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    // The format is always 32-bit float in an extensible format at the sink's rate and channels.
    // For example, 48000 Hz stereo gives a block_align of 8 and 384000 bytes per second.
    HRESULT get_mix_format(std::unique_ptr<WaveFormat>& format) override {
        {
            Locked lock(connection_->loop);
            if (!connection_->alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        auto mix = std::make_unique<WaveFormat>();
        mix->format_tag = WAVE_FORMAT_EXTENSIBLE;
        mix->channels = sink_.channels;
        mix->samples_per_sec = sink_.rate;
        mix->bits_per_sample = 32;
        mix->block_align = static_cast<std::uint16_t>(sink_.channels * 4);
        mix->avg_bytes_per_sec = sink_.rate * mix->block_align;
        mix->cb_size = 22;
        mix->sub_format = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        format = std::move(mix);
        return S_OK;
    }

    HRESULT initialize(std::uint32_t share_mode, std::uint32_t stream_flags, ReferenceTime buffer_duration,
                       ReferenceTime, const WaveFormat& format) override {
        // A client initializes one stream once; later calls fail.
        if (stream_) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (share_mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        pa_sample_spec spec{};
        if (HRESULT r = sample_spec(format, spec); failed(r)) return r;
        const bool loopback = (stream_flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
        const bool convert = (stream_flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0;
        // Without AUTOCONVERTPCM the rate and channel count must match the sink.
        if (!convert && (spec.rate != sink_.rate || spec.channels != sink_.channels)) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        // A duration of 0 or less becomes 100000 units of 100 ns, which is 10 ms.
        if (buffer_duration <= 0) buffer_duration = 100000;
        const std::size_t frame_bytes = pa_frame_size(&spec);
        // The frame count is rounded up: 10 ms at 48000 Hz gives (100000 * 48000 + 9999999) /
        // 10000000 = 480.
        const auto frames = static_cast<std::uint32_t>((buffer_duration * spec.rate + 9'999'999) / 10'000'000);

        pa_channel_map map{};
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);

        Locked lock(connection_->loop);
        if (!connection_->alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        pa_stream* raw = pa_stream_new(connection_->context, loopback ? "ombrafell capture" : "ombrafell playback",
                                       &spec, &map);
        if (raw == nullptr) return E_OUTOFMEMORY;
        auto stream = std::make_shared<Stream>();
        stream->connection = connection_;
        stream->stream = raw;
        stream->frame_bytes = frame_bytes;
        stream->buffer_frames = frames;
        pa_stream_set_state_callback(
            raw, [](pa_stream*, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); }, connection_->loop);

        pa_buffer_attr attr;
        // A value of (uint32_t)-1 leaves each attribute to the server; the direction's own size is
        // set below.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // DONT_MOVE keeps the stream on this sink, and START_CORKED holds it paused until start().
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_START_CORKED);
        int connected = 0;
        if (loopback) {
            // Fragments of a quarter of the buffer keep what waits in the server short.
            attr.fragsize = static_cast<std::uint32_t>(std::max<std::size_t>(frames / 4, 1) * frame_bytes);
            connected = pa_stream_connect_record(raw, sink_.monitor.c_str(), &attr, flags);
        } else {
            // The requested target length is the whole buffer, in bytes.
            attr.tlength = static_cast<std::uint32_t>(frames * frame_bytes);
            connected = pa_stream_connect_playback(raw, sink_.name.c_str(), &attr, flags, nullptr, nullptr);
        }
        if (connected < 0) return AUDCLNT_E_DEVICE_INVALIDATED;
        for (;;) {
            const auto state = pa_stream_get_state(raw);
            if (state == PA_STREAM_READY) break;
            // Stops waiting if the stream failed or the connection dropped, since no further state
            // change would wake this thread.
            if (!PA_STREAM_IS_GOOD(state) || !connection_->alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
            pa_threaded_mainloop_wait(connection_->loop);
        }
        if (!loopback) {
            const pa_buffer_attr* granted = pa_stream_get_buffer_attr(raw);
            // The server may grant a different target length, so padding and get_buffer use the
            // granted size in frames.
            if (granted != nullptr && granted->tlength >= frame_bytes) {
                stream->buffer_frames = static_cast<std::uint32_t>(granted->tlength / frame_bytes);
            }
        }
        // The stream is kept only on success; on earlier returns it is released along with its
        // server stream.
        capture_ = loopback;
        stream_ = std::move(stream);
        return S_OK;
    }

    HRESULT get_buffer_size(std::uint32_t& frames) override {
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        frames = stream_->buffer_frames;
        return S_OK;
    }

    HRESULT get_current_padding(std::uint32_t& frames) override {
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        Locked lock(connection_->loop);
        if (!stream_->alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        // For capture, the padding is the readable data in whole frames instead of what is left to
        // play.
        if (capture_) {
            const std::size_t readable = pa_stream_readable_size(stream_->stream);
            if (readable == static_cast<std::size_t>(-1)) return AUDCLNT_E_DEVICE_INVALIDATED;
            frames = static_cast<std::uint32_t>(readable / stream_->frame_bytes);
            return S_OK;
        }
        return stream_->padding(frames);
    }

    HRESULT start() override { return cork(false); }
    HRESULT stop() override { return cork(true); }

    HRESULT get_capture_client(std::unique_ptr<AudioCaptureClient>& client) override {
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!capture_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
        client = std::make_unique<PulseCaptureClient>(stream_);
        return S_OK;
    }

    HRESULT get_render_client(std::unique_ptr<AudioRenderClient>& client) override {
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        if (capture_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
        client = std::make_unique<PulseRenderClient>(stream_);
        return S_OK;
    }

private:
    // The cork request is sent without waiting for the server to finish it.
    HRESULT cork(bool paused) {
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        Locked lock(connection_->loop);
        if (!stream_->alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        pa_operation* operation = pa_stream_cork(stream_->stream, paused ? 1 : 0, nullptr, nullptr);
        if (operation == nullptr) return AUDCLNT_E_DEVICE_INVALIDATED;
        pa_operation_unref(operation);
        return S_OK;
    }

    std::shared_ptr<Connection> connection_;
    SinkInfo sink_;
    std::shared_ptr<Stream> stream_;
    bool capture_ = false;
};

class PulseDevice final : public AudioDevice {
public:
    PulseDevice(std::shared_ptr<Connection> connection, SinkInfo sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    HRESULT activate(std::unique_ptr<AudioClient>& client) override {
        {
            Locked lock(connection_->loop);
            if (!connection_->alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        // Each client gets its own copy of the sink's details and a share of the connection.
        client = std::make_unique<PulseClient>(connection_, sink_);
        return S_OK;
    }

private:
    std::shared_ptr<Connection> connection_;
    SinkInfo sink_;
};

class PulseEnumerator final : public DeviceEnumerator {
public:
    explicit PulseEnumerator(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    // The server info and then the sink info are fetched in turn under one lock, each waited for
    // through finish.
    HRESULT get_default_audio_endpoint(std::unique_ptr<AudioDevice>& device) override {
        struct Query {
            pa_threaded_mainloop* loop;
            std::string default_sink;
            std::optional<SinkInfo> sink;
        } query{connection_->loop, {}, {}};

        Locked lock(connection_->loop);
        if (!connection_->alive()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
        auto* info_operation = pa_context_get_server_info(
            connection_->context,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* q = static_cast<Query*>(data);
                if (info != nullptr && info->default_sink_name != nullptr) q->default_sink = info->default_sink_name;
                wake(q->loop);
            },
            &query);
        if (!connection_->finish(info_operation)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
        // A server with no default sink gives E_NOTFOUND.
        if (query.default_sink.empty()) return E_NOTFOUND;

        auto* sink_operation = pa_context_get_sink_info_by_name(
            connection_->context, query.default_sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int, void* data) {
                auto* q = static_cast<Query*>(data);
                if (info != nullptr) {
                    q->sink = SinkInfo{info->name != nullptr ? info->name : "",
                                       info->monitor_source_name != nullptr ? info->monitor_source_name : "",
                                       info->sample_spec.rate, info->sample_spec.channels};
                }
                wake(q->loop);
            },
            &query);
        // The result is not checked directly; a lost connection and a missing sink are told apart
        // just below.
        connection_->finish(sink_operation);
        if (!connection_->alive()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
        if (!query.sink || query.sink->name.empty()) return E_NOTFOUND;
        device = std::make_unique<PulseDevice>(connection_, std::move(*query.sink));
        return S_OK;
    }

private:
    std::shared_ptr<Connection> connection_;
};

class PulseSystem final : public AudioSystem {
public:
    explicit PulseSystem(std::optional<std::string> server) : server_(std::move(server)) {}

    // Each enumerator opens its own connection, which lasts as long as anything created from it.
    HRESULT create_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) override {
        std::shared_ptr<Connection> connection;
        if (HRESULT r = Connection::open(server_, connection); failed(r)) return r;
        enumerator = std::make_unique<PulseEnumerator>(std::move(connection));
        return S_OK;
    }

private:
    std::optional<std::string> server_;
};

}  // namespace

// Known codes get a text followed by the code in hex; any other code becomes "error 0x" and eight
// uppercase hex digits.
std::string hresult_message(HRESULT result) {
    const char* text = nullptr;
    switch (result) {
        case S_OK: text = "the operation completed successfully"; break;
        case E_NOTIMPL: text = "not implemented"; break;
        case E_POINTER: text = "invalid pointer"; break;
        case E_FAIL: text = "unspecified error"; break;
        case E_OUTOFMEMORY: text = "not enough memory resources are available to complete this operation"; break;
        case E_INVALIDARG: text = "the parameter is incorrect"; break;
        case E_NOTFOUND: text = "element not found"; break;
        case AUDCLNT_E_NOT_INITIALIZED: text = "the audio stream has not been successfully initialized"; break;
        case AUDCLNT_E_ALREADY_INITIALIZED: text = "the audio stream has already been initialized"; break;
        case AUDCLNT_E_WRONG_ENDPOINT_TYPE: text = "the audio endpoint device is of the wrong kind"; break;
        case AUDCLNT_E_DEVICE_INVALIDATED:
            text = "the audio endpoint device has been unplugged, disabled or removed";
            break;
        case AUDCLNT_E_BUFFER_TOO_LARGE: text = "the requested buffer size is too large"; break;
        case AUDCLNT_E_OUT_OF_ORDER: text = "a buffer operation is pending"; break;
        case AUDCLNT_E_UNSUPPORTED_FORMAT: text = "the requested sound format is not supported"; break;
        case AUDCLNT_E_SERVICE_NOT_RUNNING: text = "the audio service is not running"; break;
        default: break;
    }
    // Converting to unsigned prints a negative HRESULT as eight hex digits instead of with a sign.
    const auto code = static_cast<std::uint32_t>(result);
    if (text == nullptr) return fmt::format("error 0x{:08X}", code);
    return fmt::format("{} (0x{:08X})", text, code);
}

// No connection is made here; each create_enumerator call opens one.
std::shared_ptr<AudioSystem> pulse_audio(std::optional<std::string> server) {
    return std::make_shared<PulseSystem>(std::move(server));
}

// Passes no server, so the connection goes to the default one.
std::shared_ptr<AudioSystem> system_audio() { return pulse_audio(); }

}  // namespace ombrafell_stream::windows::stand_in
