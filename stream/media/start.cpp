/*
 * Starts a stream's media in two steps. A pipeline thread opens the video and sends its encoder
 * name and size back through a promise, and the caller blocks on that future before anything else.
 * Only after a successful report is the sound thread started. Both threads then go into a shared
 * Threads object, whose join becomes the handle's stop. Every failure after the pipeline thread
 * has started joins it before returning.
 */
#include "stream/media/start.hpp"

#include <future>
#include <optional>

#include "stream/log.hpp"
#include "stream/server/fanout.hpp"
#include "stream/threads.hpp"

namespace ombrafell_stream::media {
namespace {

struct Report {
    std::string encoder;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Owns the two threads, pipeline first. Joining waits for both in that order; dropping it
// unjoined lets them run on detached until the stop flag ends them.
class Threads {
public:
    Threads(std::thread pipeline, std::thread audio) : pipeline_(std::move(pipeline)), audio_(std::move(audio)) {}
    // Detaching keeps the destructor of a still-joinable std::thread from calling std::terminate.
    ~Threads() {
        if (pipeline_.joinable()) pipeline_.detach();
        if (audio_.joinable()) audio_.detach();
    }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    void join() {
        if (pipeline_.joinable()) pipeline_.join();
        if (audio_.joinable()) audio_.join();
    }

private:
    std::thread pipeline_;
    std::thread audio_;
};

void pipeline_body(std::promise<Result<Report>> report, const std::shared_ptr<server::Fanout>& fanout,
                   const OpenVideo& open) {
    auto opened = open();
    if (!opened) {
        // The promise carries the open error itself, which start returns unchanged.
        report.set_value(std::move(opened).error());
        return;
    }
    std::unique_ptr<Video> video = opened.take();
    report.set_value(Report{video->encoder_name(), video->width(), video->height()});
    auto ran = video->run(*fanout);
    if (!ran) {
        logging::error(start_log_target, "the stream pipeline stopped",
                       {logging::field("error", ran.error().to_string())});
    }
    video.reset();  // destroyed on this thread, before the sender and the fan-out go
}

}  // namespace

Result<server::MediaHandle> start(OpenVideo open, RunAudio audio, std::shared_ptr<server::Fanout> fanout) {
    return start(std::move(open), std::move(audio), std::move(fanout), threads::start_named_thread);
}

Result<server::MediaHandle> start(OpenVideo open, RunAudio audio, std::shared_ptr<server::Fanout> fanout,
                                  const StartThread& start_thread) {
    std::promise<Result<Report>> promise;
    auto report = promise.get_future();
    // std::function needs a copyable callable and a promise is move-only, so the promise travels
    // behind a shared_ptr. The body moves it into a local. If pipeline_body then throws before
    // reporting, destroying that local breaks the promise, and report.get throws future_error.
    auto body = [promise = std::make_shared<std::promise<Result<Report>>>(std::move(promise)), fanout,
                 open = std::move(open)]() mutable {
        auto owned = std::move(*promise);
        promise.reset();
        try {
            pipeline_body(std::move(owned), fanout, open);
        } catch (...) {
            // An unexpected fault ends the thread; a report not yet sent never will be.
        }
    };
    auto pipeline = OMB_TRY(start_thread("host-pipeline", std::move(body)));

    Report opened;
    try {
        auto got = report.get();
        if (!got) {
            // After a failed open the body returns right after reporting, so this join only waits
            // for the thread to finish.
            pipeline.join();
            return std::move(got).error();
        }
        opened = got.take();
    } catch (const std::future_error& e) {
        pipeline.join();
        return Error::from_code(e.code()).context("the stream pipeline ended while starting");
    }
    logging::info(start_log_target, "stream pipeline started",
                  {logging::field("encoder", opened.encoder), logging::field("width", opened.width),
                   logging::field("height", opened.height)});

    auto sound = start_thread("host-audio", [audio = std::move(audio), fanout]() mutable {
        try {
            audio(std::move(fanout));
        } catch (...) {
            // Sound never ends a stream.
        }
    });
    if (!sound) {
        // Raising the stop flag makes video->run end, per Video's contract, so the join below can
        // finish.
        fanout->set_stopped(true);
        pipeline.join();
        return std::move(sound).error();
    }

    // The Threads object is shared so that every copy of handle.stop joins the same two threads.
    // The joinable checks make a second stop do nothing.
    auto threads = std::make_shared<Threads>(std::move(pipeline), sound.take());
    server::MediaHandle handle;
    handle.encoder = std::move(opened.encoder);
    handle.stop = [threads] { threads->join(); };
    handle.width = opened.width;
    handle.height = opened.height;
    return handle;
}

}  // namespace ombrafell_stream::media
