// What the host server asks of the media pipeline: start one shared stream and later stop
// it. The pipeline itself lives elsewhere; the engine service hands the server a starter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "stream/codec.hpp"
#include "stream/error.hpp"

namespace ombrafell_stream::server {

class Fanout;

// What the server asks the media starter for.
struct StartRequest {
    std::uint32_t height = 0;        // the picture height the guest asked for
    std::uint32_t fps = 0;           // frames per second, already limited
    std::uint32_t bitrate_kbps = 0;  // the starting encoder bitrate
    codec::Codec codec = codec::Codec::h264;

    bool operator==(const StartRequest&) const = default;
};

// A stream that started.
struct MediaHandle {
    std::string encoder;  // the encoder's name, shown to guests
    // Waits until the pipeline's threads have ended (they end once the fan-out's `stopped`
    // is set). Called at most once.
    std::function<void()> stop;
    std::uint32_t width = 0;   // the encoded picture's size
    std::uint32_t height = 0;
};

// Starts the host's media pipeline, sending through the fan-out, and returns once it runs
// or has failed. Copies share whatever the starter holds.
using MediaStarter = std::function<Result<MediaHandle>(const StartRequest& request, std::shared_ptr<Fanout> fanout)>;

}  // namespace ombrafell_stream::server
