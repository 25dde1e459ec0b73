/*
 * Turns a screen number into the server's media starter: `starter` keeps the screen in a callable
 * that forwards each request to `start`, which gives `media::start` a factory that opens the video
 * pipeline and a function that sends the host's sound through the fan-out.
 */
#include "stream/host/start.hpp"

#include "stream/host/pipeline.hpp"
#include "stream/media/send_audio.hpp"
#include "stream/media/start.hpp"

namespace ombrafell_stream::host {

server::MediaStarter starter(std::uint32_t screen) {
    return [screen](const server::StartRequest& request, std::shared_ptr<server::Fanout> fanout) {
        return start(screen, request, std::move(fanout));
    };
}

Result<server::MediaHandle> start(std::uint32_t screen, const server::StartRequest& request,
                                  std::shared_ptr<server::Fanout> fanout) {
    return media::start(
        [screen, request]() -> Result<std::unique_ptr<media::Video>> {
            auto pipeline = OMB_TRY(Pipeline::create(screen, request));
            return std::unique_ptr<media::Video>(std::move(pipeline));
        },
        [](std::shared_ptr<server::Fanout> f) { media::host_audio(std::move(f)); }, std::move(fanout));
}

}  // namespace ombrafell_stream::host
