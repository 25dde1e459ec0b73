// The start of the host's media for one stream: the "host-pipeline" thread opens and runs the
// video pipeline and reports once whether it opened; once it runs, the "host-audio" thread
// sends the sound beside it. The handle's join operation waits for both.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "stream/error.hpp"
#include "stream/media/video.hpp"
#include "stream/server/media.hpp"

namespace ombrafell_stream::media {

inline constexpr const char* start_log_target = "ombrafell_stream::media";

// Opens the video pipeline, on the "host-pipeline" thread.
using OpenVideo = std::function<Result<std::unique_ptr<Video>>()>;
// The body of the "host-audio" thread; it ends once the fan-out's stop flag is set.
using RunAudio = std::function<void(std::shared_ptr<server::Fanout>)>;
// Starts a named thread, or gives the system's error.
using StartThread = std::function<Result<std::thread>(const std::string& name, std::function<void()> body)>;

// Starts both threads and returns once the pipeline has opened (the handle) or failed (its
// error, unchanged); "the stream pipeline ended while starting" when the pipeline thread ended
// without a word. When the sound's thread cannot start, the pipeline is stopped (through the
// fan-out's stop flag) and waited for before the error is returned, so no stream runs on
// without a handle.
Result<server::MediaHandle> start(OpenVideo open, RunAudio audio, std::shared_ptr<server::Fanout> fanout);
Result<server::MediaHandle> start(OpenVideo open, RunAudio audio, std::shared_ptr<server::Fanout> fanout,
                                  const StartThread& start_thread);

}  // namespace ombrafell_stream::media
