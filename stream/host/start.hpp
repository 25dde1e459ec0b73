// The host's media starter: what `serve` hands the server, one call per stream start.
#pragma once

#include <cstdint>
#include <memory>

#include "stream/error.hpp"
#include "stream/server/media.hpp"

namespace ombrafell_stream::host {

// The starter for screen `screen`: each call is `start` with that screen.
server::MediaStarter starter(std::uint32_t screen);

// Opens the video pipeline of `screen` for `request` on the "host-pipeline" thread and sends
// the host's sound on the "host-audio" thread, both through the fan-out.
Result<server::MediaHandle> start(std::uint32_t screen, const server::StartRequest& request,
                                  std::shared_ptr<server::Fanout> fanout);

}  // namespace ombrafell_stream::host
