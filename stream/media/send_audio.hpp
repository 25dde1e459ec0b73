// The host's sound: loopback capture of the default output device, cut into 10 ms frames,
// encoded to Opus and sent to every streaming guest as audio datagrams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "stream/error.hpp"
#include "stream/windows/stand_in/audio.hpp"

namespace ombrafell_stream::server {
class Fanout;
}

namespace ombrafell_stream::media {

inline constexpr const char* audio_log_target = "ombrafell_stream::media";

// Appends `samples` to `pending`, then hands every whole frame of 960 samples at its front
// to `frame`, in order; the rest waits in `pending` for the next call.
void cut_frames(std::vector<float>& pending, std::span<const float> samples,
                const std::function<void(std::span<const float>)>& frame);

// Captures and sends until the fan-out's stop flag is set (ok). Capture sessions that fail
// are retried every 500 ms; the error is only that the encoder cannot be created.
Status send_audio(std::shared_ptr<server::Fanout> fanout);
Status send_audio(std::shared_ptr<server::Fanout> fanout, std::shared_ptr<windows::stand_in::AudioSystem> system);

// The body of the "host-audio" thread: `send_audio`, and the warning "sound is not shared"
// when it gives up.
void host_audio(std::shared_ptr<server::Fanout> fanout);
void host_audio(std::shared_ptr<server::Fanout> fanout, std::shared_ptr<windows::stand_in::AudioSystem> system);

// Starts `host_audio` on a thread named "host-audio"; the system's error when it cannot.
Result<std::thread> start_host_audio(std::shared_ptr<server::Fanout> fanout);
Result<std::thread> start_host_audio(std::shared_ptr<server::Fanout> fanout,
                                     std::shared_ptr<windows::stand_in::AudioSystem> system);

}  // namespace ombrafell_stream::media
