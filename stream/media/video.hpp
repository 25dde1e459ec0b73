// What the host's media start needs of an opened video pipeline.
#pragma once

#include <cstdint>
#include <string>

#include "stream/error.hpp"

namespace ombrafell_stream::server {
class Fanout;
}

namespace ombrafell_stream::media {

class Video {
public:
    virtual ~Video() = default;
    // Streams until the fan-out's stop flag is set (ok) or a failure (its error).
    virtual Status run(server::Fanout& fanout) = 0;
    // "pyrowave", or the FFmpeg encoder's name.
    virtual std::string encoder_name() const = 0;
    // The stream picture's size.
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
};

}  // namespace ombrafell_stream::media
