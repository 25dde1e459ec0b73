/*
 * Turns one captured screen into encoded pictures for the fan-out. create opens the screen, finds
 * the Vulkan card with the same LUID, and shares the capture surface with Vulkan. It then builds
 * the converter, frame pool and encoder at the stream size. run repeats one pass per frame step:
 * follow any new height or bit rate, sleep by the cadence, take a captured texture or repeat the
 * last one, convert it into a pool frame, and encode it. Encoding happens on the GPU or, for
 * PyroWave, from downloaded planes, and the packets go to a sender. Size, pool, converter and
 * encoder change only between passes.
 */
#include "stream/host/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "stream/log.hpp"
#include "stream/media/cadence.hpp"
#include "stream/media/sender.hpp"
#include "stream/server/fanout.hpp"
#include "stream/windows/awake.hpp"
#include "stream/windows/stand_in/priority.hpp"

namespace ombrafell_stream::host {

namespace si = windows::stand_in;
using media::Clock;
using media::Instant;

namespace {

std::uint64_t millis_since(Instant start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// g++ 12 wrongly warns that libstdc++ copies overlapping memory when a string literal is put
// before a temporary string (-Wrestrict, optimised builds only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string pair_text(std::uint32_t width, std::uint32_t height) {
    return "(" + std::to_string(width) + ", " + std::to_string(height) + ")";
}
#pragma GCC diagnostic pop

// The capture wait: whole milliseconds until the picture is due, at least 1, at most 100.
std::uint32_t capture_wait_ms(Instant now, Instant due) {
    // duration_cast truncates: a picture due in 0.4 ms gives 0 and waits 1 ms, a due time already
    // passed waits 1 ms, and 250 ms waits 100.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 1, 100));
}

}  // namespace

// Each attempt runs even when an earlier one failed; a failure only turns its answer to no.
std::vector<std::string> raise_priorities() {
    std::vector<std::string> lines;
    lines.push_back(std::string("GPU scheduling priority high: ") +
                    (si::d3dkmt_set_process_scheduling_priority_class(si::D3DKMT_SCHEDULINGPRIORITYCLASS_HIGH) >= 0
                         ? "yes"
                         : "no"));
    lines.push_back(std::string("GPU thread priority raised: ") +
                    (si::failed(si::set_gpu_thread_priority(7)) ? "no (needs administrator rights)" : "yes"));
    lines.push_back(std::string("CPU priority high: ") +
                    (si::set_priority_class(si::HIGH_PRIORITY_CLASS) ? "yes" : "no"));
    return lines;
}

std::optional<std::uint32_t> max_width(codec::Codec codec) {
    if (codec == codec::Codec::hevc) return 2048;
    return std::nullopt;
}

Result<std::unique_ptr<Pipeline>> Pipeline::create(std::uint32_t screen, const server::StartRequest& request) {
    return create(System::real(), screen, request);
}

Result<std::unique_ptr<Pipeline>> Pipeline::create(const System& system, std::uint32_t screen,
                                                   const server::StartRequest& request) {
    // The screen comes first because its adapter's LUID picks the Vulkan card below.
    auto opened = OMB_TRY(open_screen(system, screen));
    for (const auto& line : raise_priorities()) logging::info(log_target, line);

    // Built member by member: a failure destroys what was made, the latest first.
    std::unique_ptr<Pipeline> p(new Pipeline());
    p->capture_ = std::move(opened.capture);
    p->device_ = std::move(opened.device);

    auto devices = OMB_TRY(system.physical_devices());
    auto card = OMB_TRY(card_of(devices, opened.luid));
    // The Vulkan device sits on the same card as the capture device, with the extensions that
    // importing the shared surface needs.
    p->vulkan_ = OMB_TRY(vk::device::Vulkan::create(card.index, {}, windows::share::device_extensions()));
    logging::info(log_target, "converting and encoding with Vulkan", {logging::field("card", p->vulkan_->name())});

    const std::uint32_t source_width = p->capture_->width(), source_height = p->capture_->height();
    p->surface_ = OMB_TRY(windows::d3d::SharedSurface::create(p->device_, *p->vulkan_, source_width, source_height));
    p->imported_ = OMB_TRY(windows::share::Imported::create(*p->vulkan_, *p->surface_));

    // Fitted from the source size, the requested height and the codec's widest picture.
    const auto size = geometry::stream_size_within(source_width, source_height, request.height, max_width(request.codec));
    p->width_ = size.width;
    p->height_ = size.height;
    // A requested rate of 0 runs at 1 picture per second.
    p->fps_ = std::max<std::uint32_t>(request.fps, 1);

    p->converter_ = OMB_TRY(vk::convert::Converter::create(*p->vulkan_, p->imported_->source(), p->width_, p->height_));
    p->pool_.emplace(OMB_TRY(ffmpeg::FramePool::on_vulkan_device(p->vulkan_->hw_device(), p->width_, p->height_)));
    // Only PyroWave gets the library; every other codec keeps a null pointer.
    p->pyrowave_ = request.codec == codec::Codec::pyrowave ? system.pyrowave_library() : nullptr;
    p->encoder_.emplace(OMB_TRY(video::VideoEncoder::open(request.codec, *p->pool_, p->width_, p->height_, p->fps_,
                                                          request.bitrate_kbps, p->pyrowave_)));
    if (auto quiet = windows::wifi::QuietWifi::start()) p->wifi_.emplace(std::move(*quiet));

    // The requested height is kept, not the fitted one, so asking later for the same height does
    // nothing even when the fit came out smaller.
    p->target_height_ = request.height;
    p->bitrate_kbps_ = request.bitrate_kbps;
    p->codec_ = request.codec;
    return p;
}

Pipeline::~Pipeline() = default;

Status Pipeline::follow_resolution(std::uint32_t wanted) {
    if (wanted == 0 || wanted == target_height_) return {};
    target_height_ = wanted;
    const auto size = geometry::stream_size_within(capture_->width(), capture_->height(), wanted, max_width(codec_));
    // A new height that fits to the same size only updates the target.
    if (size == geometry::Size{width_, height_}) return {};

    const auto started = Clock::now();
    // Everything new is made before anything old goes, so the old converter never holds
    // views of images already gone.
    auto pool = OMB_TRY(ffmpeg::FramePool::on_vulkan_device(vulkan_->hw_device(), size.width, size.height));
    auto encoder =
        OMB_TRY(video::VideoEncoder::open(codec_, pool, size.width, size.height, fps_, bitrate_kbps_, pyrowave_));
    auto converter = OMB_TRY(vk::convert::Converter::create(*vulkan_, imported_->source(), size.width, size.height));
    // The old encoder is released before the old converter and before the old pool it was opened
    // on.
    encoder_.reset();
    encoder_.emplace(std::move(encoder));
    converter_ = std::move(converter);
    pool_.reset();
    pool_.emplace(std::move(pool));
    logging::info(log_target, "picture size changed",
                  {logging::field("from", pair_text(width_, height_)),
                   logging::field("to", pair_text(size.width, size.height)),
                   logging::field("took_ms", millis_since(started))});
    // An error above leaves the old objects and sizes in place and ends run.
    width_ = size.width;
    height_ = size.height;
    return {};
}

Status Pipeline::follow_bitrate(std::uint32_t wanted) {
    if (wanted == 0 || wanted == bitrate_kbps_) return {};
    // true means the encoder took the rate itself; otherwise a new encoder is opened on the
    // current pool and size.
    if (encoder_->set_bitrate(wanted)) {  // PyroWave: from the next picture, nothing logged
        bitrate_kbps_ = wanted;
        return {};
    }
    const auto started = Clock::now();
    auto encoder = OMB_TRY(video::VideoEncoder::open(codec_, *pool_, width_, height_, fps_, wanted, pyrowave_));
    encoder_.reset();
    encoder_.emplace(std::move(encoder));
    logging::info(log_target, "encoder bitrate changed",
                  {logging::field("from", bitrate_kbps_), logging::field("to", wanted),
                   logging::field("took_ms", millis_since(started))});
    bitrate_kbps_ = wanted;
    return {};
}

Status Pipeline::run(server::Fanout& fanout) {
    const auto awake = windows::awake::Streaming::hold();
    if (fanout.stopped()) return {};

    const media::Nanos interval = media::interval(fps_);
    media::Cadence cadence(Clock::now());
    std::uint32_t frame_number = 0;
    bool produced = false;
    for (;;) {
        OMB_TRY(follow_resolution(fanout.height()));
        OMB_TRY(follow_bitrate(fanout.bitrate_kbps()));
        if (followed_) followed_();
        // Under relief each step lasts two intervals, which halves the picture rate.
        const media::Nanos step = fanout.relief() ? 2 * interval : interval;
        media::sleep_until(cadence.earliest(step));

        // A null texture means nothing new arrived within the wait.
        auto texture = OMB_TRY(capture_->next(capture_wait_ms(Clock::now(), cadence.due())));
        std::uint64_t value = 0;
        if (texture != nullptr) {
            value = OMB_TRY(surface_->copy_in(texture));
            // The captured texture is handed back only after its copy into the shared surface.
            capture_->release();
        } else {
            // Before the first picture there is nothing to repeat, and before the due time a
            // repeat is too early. Either way the pass starts over, checking for a stop first so
            // an idle screen still ends.
            if (!produced || Clock::now() < cadence.due()) {
                if (fanout.stopped()) return {};
                continue;
            }
            // Nothing new and the picture is due: the last one again.
            value = OMB_TRY(surface_->copy_in(nullptr));
        }
        const Instant captured = Clock::now();
        cadence.sent(captured, step);

        auto frame = OMB_TRY(pool_->get());
        OMB_TRY(converter_->convert(*vulkan_, frame.get(), value));
        // The capture time on the fan-out's clock; it also becomes the GPU encoder's timestamp,
        // capped at the largest int64.
        const std::uint64_t capture_us = fanout.at_us(captured);
        media::Sender sender(frame_number, fanout, captured, capture_us);
        const ffmpeg::PacketSink sink = [&sender](std::span<const std::uint8_t> bytes, bool keyframe) {
            sender.send(bytes, keyframe);
        };
        if (encoder_->takes_gpu_frames()) {
            // A pending key frame wish is taken with each GPU-encoded picture.
            const bool keyframe = fanout.take_keyframe();
            const auto pts = static_cast<std::int64_t>(
                std::min<std::uint64_t>(capture_us, std::numeric_limits<std::int64_t>::max()));
            OMB_TRY(encoder_->encode_frame(frame, pts, keyframe, sink));
        } else {
            // The converted frame is copied back into the reused luma and chroma buffers for the
            // CPU encoder.
            OMB_TRY(pool_->download(frame, width_, height_, luma_, chroma_));
            (void)fanout.take_keyframe();  // every PyroWave picture stands alone
            OMB_TRY(encoder_->encode_picture(luma_, chroma_, sink));
        }
        // The frame is let go here so it is not held through the next pass's sleep and capture.
        frame = ffmpeg::Frame();
        produced = true;
        if (fanout.stopped()) return {};
    }
}

}  // namespace ombrafell_stream::host
