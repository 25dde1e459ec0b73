/*
 * Implements the render loop: `render` builds a `Loop`, which holds the session's window, decoder,
 * stream and shared state by reference and runs passes until one yields an end reason. Each pass
 * pumps the window, checks whether the stream ended, forwards host rumble, follows resizes, sends
 * input and detects the End button, then decodes everything the receiver queued and draws only the
 * newest picture. Decode failures ask the host for a key frame; a first hardware AV1 failure swaps
 * in the software decoder once. Presented pictures feed the stage samples returned for the report,
 * and once a second the loop builds the statistics line for the log, title and overlay.
 */
#include "stream/guest/render.hpp"

#include <csignal>
#include <cstring>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "stream/end_button/end_button.hpp"
#include "stream/ffmpeg/av1.hpp"
#include "stream/ffmpeg.hpp"
#include "stream/ffmpeg/decoder.hpp"
#include "stream/guest/input.hpp"
#include "stream/log.hpp"

namespace ombrafell_stream::guest {
namespace {

constexpr std::string_view target = "ombrafell_stream::guest::render";
// The longest idle sleep; `Screen::wait` returns sooner on window input or when the receiver sets
// the wake event.
constexpr std::chrono::milliseconds idle_wait{20};
constexpr auto statistics_every = std::chrono::seconds(1);
// Stage samples start this long after the first picture, once the stream has settled.
constexpr auto samples_after_first = std::chrono::seconds(1);
// Repeated decode errors are logged at most once per this period; the count in the log shows how
// many came in between.
constexpr auto decode_warning_every = std::chrono::seconds(1);

// Only stores the flag; the loop reads it at its next pass and ends the stream there.
extern "C" void raise_stop(int) { STOP_REQUESTED.store(true); }

// The translator's view of the End button.
class ButtonView final : public EndButtonView {
public:
    // Forwards the translator's pointer moves and hover checks to the loop's End button.
    explicit ButtonView(end_button::EndButton& button) : button_(button) {}
    void pointer_moved(std::int32_t x, std::int32_t y) override { button_.pointer_moved(x, y); }
    bool hovered(const geometry::Rect& video) const override { return button_.hovered(video); }

private:
    end_button::EndButton& button_;
};

// Negative spans count as 0, so an unsigned stage sample never wraps.
std::uint64_t micros(Clock::duration span) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// Unsigned difference clamped at 0: 5 minus 8 gives 0, not a wrapped huge number.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// What the loop keeps of the frame whose picture is the newest.
struct Shown {
    std::uint64_t capture_us = 0;
    std::uint32_t host_us = 0;
    Instant received;
    Instant ready;
};

class Loop {
public:
    Loop(Screen& screen, Output& output, HostLink& stream, Shared& shared, bool statistics,
         pads::RumbleQueue& rumble)
        : screen_(screen),
          output_(output),
          stream_(stream),
          shared_(shared),
          statistics_(statistics),
          rumble_(rumble),
          view_(button_),
          last_line_(Clock::now()) {}

    // A failed handler install only warns. An error from any pass returns at once through OMB_TRY
    // and skips `finish`.
    Result<RenderResult> run() {
        if (auto installed = install_stop_handler(); !installed) {
            logging::warn(target, "stop requests would not end the stream cleanly",
                          {logging::field("error", installed.error().to_string())});
        }
        for (;;) {
            auto reason = OMB_TRY(pass());
            if (reason) return finish(std::move(*reason));
        }
    }

private:
    // One pass; the end reason once the stream is over.
    Result<std::optional<std::string>> pass() {
        // The window is checked first, so a closed window wins over a stream that ended in the
        // same pass.
        if (!screen_.pump()) return std::optional<std::string>(window_closed_reason);
        if (auto ended = stream_.ended()) {
            // An empty end reason from the stream becomes the generic host reason.
            return std::optional<std::string>(ended->empty() ? std::string(host_ended_reason) : *ended);
        }
        host_events();
        // Exchanging clears the flag, so each resize notice is handled once.
        if (windows::window::RESIZED.exchange(false)) OMB_TRY(resize_to_window());

        // Computed before input, so both the translated pointer positions and the End-button hit
        // test use this pass's video rectangle.
        const auto video = letterbox();
        const bool stop = STOP_REQUESTED.load();
        const bool end_pressed = send_input(video);
        // Ends the stream before any decoding in this pass.
        if (stop || end_pressed) return std::optional<std::string>(user_ended_reason);

        // When the button gives a state, hidden removes the image; any other state draws it,
        // highlighted when hovered.
        if (auto state = button_.update(video)) {
            if (*state == end_button::State::hidden) {
                screen_.set_end_button(std::nullopt);
            } else {
                screen_.set_end_button(button_.image(*state == end_button::State::hovered));
            }
        }

        const bool decoded = OMB_TRY(decode_arrived());
        if (decoded) OMB_TRY(draw_newest());
        if (Clock::now() - last_line_ >= statistics_every) statistics_line();

        // Frames queued during this pass skip the sleep, so they are decoded on the next pass
        // without waiting out `idle_wait`.
        bool waiting = false;
        {
            std::lock_guard guard(shared_.frames_mutex);
            waiting = !shared_.frames.empty();
        }
        // The receiver must be able to queue frames while the loop sleeps.
        if (!waiting) screen_.wait(shared_.wake, idle_wait);
        return std::optional<std::string>();
    }

    void host_events() {
        while (auto event = stream_.poll_event()) {
            // Rumble goes to the pad queue. An Ending event is only logged; the loop stops when
            // `ended()` reports it.
            if (const auto* rumble = std::get_if<net::control::HostEvent::Rumble>(&event->value)) {
                rumble_.push(pads::RumbleCommand{rumble->pad, rumble->low, rumble->high});
            } else if (const auto* ending = std::get_if<net::control::HostEvent::Ending>(&event->value)) {
                logging::info(target, "the host is ending the stream", {logging::field("reason", ending->reason)});
            }
        }
    }

    Status resize_to_window() {
        const auto [width, height] = screen_.size();
        // The swap chain is never resized to a zero side.
        return screen_.resize(std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1));
    }

    geometry::Size picture_size() const {
        return {output_.decoder->width(), output_.decoder->height()};
    }

    geometry::Rect letterbox() {
        const auto& info = stream_.info();
        // Uses the decoder's current picture and the content rectangle of the last decoded frame,
        // with the stream's announced size as the fallback.
        const auto shown = shown_size(picture_size(), content_, {info.width, info.height});
        const auto [width, height] = screen_.size();
        return geometry::fit(shown.width, shown.height, std::max<std::uint32_t>(width, 1),
                             std::max<std::uint32_t>(height, 1));
    }

    // Sends the window's input; whether the End button was clicked.
    bool send_input(const geometry::Rect& video) {
        bool end_pressed = false;
        for (const auto& record : screen_.take_input()) {
            if (const auto* button = std::get_if<input::WindowButton>(&record)) {
                // A left press over the button ends the stream; the record still goes through the
                // translator below.
                if (button->pressed && button->button == 0 && button_.hovered(video)) end_pressed = true;
            }
            for (auto& event : translator_.translate(record, video, view_)) {
                stream_.send(timed_input(shared_, std::move(event)));
            }
        }
        return end_pressed;
    }

    // Decodes every queued frame; whether a new picture came.
    Result<bool> decode_arrived() {
        bool decoded = false;
        // Drains the whole queue, so every arrived frame is decoded in arrival order.
        for (auto& frame : shared_.take_frames()) {
            // While the picture is broken only key frames are decoded; one from before the
            // loss that broke it is a picture, but leaves the request standing.
            if (shared_.keyframe.wanted()) {
                if (!frame.keyframe) continue;
                (void)shared_.keyframe.end_with(frame.frame_number);
            }
            auto result = output_.decoder->decode(frame.data);
            if (result) {
                if (*result) {
                    // The picture is referenced before content and timing are updated; if that
                    // fails, the render ends with the error.
                    OMB_TRY(keep_newest());
                    decoded = true;
                    content_ = frame.content;
                    // Timing of the picture that will be drawn: when its frame arrived and when
                    // decoding finished.
                    shown_ = Shown{frame.capture_us, frame.host_us, frame.received, Clock::now()};
                }
                continue;
            }
            // Returns an error only when opening the software AV1 decoder fails.
            OMB_TRY(decode_failed(result.error(), frame));
        }
        return decoded;
    }

    // Holds the decoder's new picture with its size: the pass draws it even when a later
    // frame of the pass fails, or another decoder takes the place of this one.
    Status keep_newest() {
        // Releases the previous picture first. A decoder that has no picture leaves `newest_`
        // empty but still records the size.
        av_frame_unref(newest_.get());
        newest_size_ = picture_size();
        const AVFrame* picture = output_.decoder->picture();
        if (picture == nullptr) return {};
        // The added reference keeps the picture alive even if the decoder is replaced later in the
        // pass.
        return ffmpeg::check(av_frame_ref(newest_.get(), picture), "keeping the decoded picture");
    }

    Status decode_failed(const Error& error, const Received& frame) {
        const bool av1 = stream_.info().codec == codec::Codec::av1;
        // The switch happens at most once: the stream must be AV1, the error must say the card
        // cannot decode it, and a software decoder must be available. The new decoder needs a key
        // frame, so one is requested.
        if (ffmpeg::NotOnGraphicsCard::is(error) && av1 && !switched_ && output_.software_av1_available) {
            logging::warn(target, "the graphics card does not decode this AV1 stream; decoding it on the processor");
            output_.decoder = OMB_TRY(output_.open_software_av1());
            switched_ = true;
            shared_.keyframe.raise(frame.frame_number + 1);
            return {};
        }
        ++decode_errors_;
        // Only the first rejected AV1 frame logs its OBU types, size and key-frame flag.
        if (decode_errors_ == 1 && av1) {
            logging::warn(target, "first AV1 frame the decoder rejected",
                          {logging::field("obus", fmt::format("{}", ffmpeg::av1::obu_types(frame.data))),
                           logging::field("bytes", frame.data.size()), logging::field("keyframe", frame.keyframe)});
        }
        const auto now = Clock::now();
        if (!last_decode_warning_ || now - *last_decode_warning_ >= decode_warning_every) {
            logging::warn(target, "decode error, asking for a keyframe",
                          {logging::field("error", error.to_string()), logging::field("errors", decode_errors_)});
            last_decode_warning_ = now;
        }
        shared_.keyframe.raise(frame.frame_number + 1);
        return {};
    }

    Status draw_newest() {
        const auto size = newest_size_;
        // `within` takes 16-bit sides, so larger pictures are clamped: a width of 70000 becomes
        // 65535.
        const auto content = content_.within(static_cast<std::uint16_t>(std::min<std::uint32_t>(size.width, 0xFFFF)),
                                             static_cast<std::uint16_t>(std::min<std::uint32_t>(size.height, 0xFFFF)));
        const bool presented = OMB_TRY(screen_.draw(newest_.get(), size.width, size.height,
                                                    {content.x, content.y, content.width, content.height}));
        // A picture not presented is neither counted nor sampled; the swap chain is remade for the
        // window's current size.
        if (!presented) return resize_to_window();
        ++presented_;
        const auto now = Clock::now();
        if (!first_present_) first_present_ = now;
        // Samples start one second after the first presented picture.
        if (now - *first_present_ >= samples_after_first) add_samples(now);
        return {};
    }

    void add_samples(Instant now) {
        // Without a host-to-guest clock mapping, the sample is skipped.
        std::optional<std::uint64_t> capture;
        {
            std::lock_guard guard(shared_.clock_mutex);
            capture = shared_.clock.to_guest(shown_.capture_us);
        }
        if (!capture) return;
        const auto received_us = shared_.local_us(shown_.received);
        const auto now_us = shared_.local_us(now);
        stages_.host.push_back(shown_.host_us);
        // Network time is arrival minus the capture time on the guest clock minus host time.
        // Capture 1000 µs, host 300 µs, arrival 5000 µs gives 3700 µs.
        stages_.network.push_back(minus_or_zero(received_us, *capture + shown_.host_us));
        stages_.decode.push_back(micros(shown_.ready - shown_.received));
        stages_.display.push_back(micros(now - shown_.ready));
        stages_.total.push_back(minus_or_zero(now_us, *capture));
    }

    void statistics_line() {
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - last_line_).count();
        const auto bytes = shared_.video_bytes.load();
        StatisticsInput figures;
        // Rates cover the span since the last line: 60 pictures in 1.0 s give 60 fps, and
        // 1,250,000 bytes in 1.0 s give 10.0 Mbit/s.
        figures.fps = static_cast<double>(presented_ - line_presented_) / elapsed;
        figures.mbps = static_cast<double>(bytes - line_bytes_) * 8 / elapsed / 1'000'000;
        figures.picture = picture_size();
        // Stage summaries use only the samples added since the previous line.
        figures.stages = stages_.stages_since(line_samples_);
        figures.frames_lost = shared_.frames_lost.load();
        const auto parts = statistics_parts(figures, stream_.info(), output_.shared_note);
        const auto line = fmt::format("{}", fmt::join(parts, " | "));
        if (lines_made_ % 5 == 0) logging::info(target, line);
        // The title and overlay show the line only when statistics were asked for.
        if (statistics_) {
            screen_.set_title(stream_.info().host + " | " + line);
            screen_.set_overlay(std::span<const std::string>(parts));
        }
        ++lines_made_;
        line_presented_ = presented_;
        line_bytes_ = bytes;
        line_samples_ = stages_.total.size();
        last_line_ = now;
    }

    RenderResult finish(std::string reason) {
        // Sends a release for every key and button still held, so nothing stays pressed on the
        // host after the stream ends.
        for (auto& event : translator_.release_all()) {
            stream_.send(net::control::GuestEvent{net::control::GuestEvent::Input{std::move(event)}});
        }
        return RenderResult{std::move(stages_), std::move(reason)};
    }

    Screen& screen_;
    Output& output_;
    HostLink& stream_;
    Shared& shared_;
    const bool statistics_;
    pads::RumbleQueue& rumble_;

    InputTranslator translator_;
    end_button::EndButton button_;
    ButtonView view_;
    ombrafell_stream_proto::ContentRect content_;
    Shown shown_;
    ffmpeg::Frame newest_{av_frame_alloc()};  // the newest decoded picture, drawn by its pass
    geometry::Size newest_size_;
    bool switched_ = false;
    std::uint64_t decode_errors_ = 0;
    std::optional<Instant> last_decode_warning_;
    std::optional<Instant> first_present_;
    stats::StageTimes stages_;

    std::uint64_t presented_ = 0;
    std::uint64_t line_presented_ = 0;
    std::uint64_t line_bytes_ = 0;
    std::size_t line_samples_ = 0;
    std::uint64_t lines_made_ = 0;
    Instant last_line_;
};

}  // namespace

Status install_stop_handler() {
    // Uses an empty mask and no flags. The first signal that fails returns errno; handlers already
    // installed for earlier signals stay in place.
    struct sigaction action {};
    action.sa_handler = raise_stop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            return Error("installing the stop handler", std::error_code(errno, std::generic_category()));
        }
    }
    return {};
}

geometry::Size shown_size(geometry::Size picture, const ombrafell_stream_proto::ContentRect& content,
                          geometry::Size stream) {
    // A decoder with no picture yet falls back to the stream's size.
    if (picture.width == 0 || picture.height == 0) picture = stream;
    // Sums are taken in 64 bits so the bounds check cannot wrap. With a 1920x1080 picture, content
    // at (0,140) of 1920x800 gives 1920x800, while content of width 1920 at x=10 gives the whole
    // picture.
    const bool valid = content.width != 0 && content.height != 0 &&
                       std::uint64_t{content.x} + content.width <= picture.width &&
                       std::uint64_t{content.y} + content.height <= picture.height;
    if (valid) return {content.width, content.height};
    return picture;
}

std::vector<std::string> statistics_parts(const StatisticsInput& figures, const net::control::StreamInfo& info,
                                          const std::optional<std::string>& note) {
    std::vector<std::string> parts;
    // For example, "60 fps  " followed by the encoder name and "1920x1080", with " (software
    // decode)" appended when the host reports it.
    parts.push_back(fmt::format("{:.0f} fps  {} {}x{}{}", figures.fps, info.encoder, figures.picture.width,
                                figures.picture.height, info.software_decode ? " (software decode)" : ""));
    parts.push_back(fmt::format("{:.1f} Mbit/s ({})", figures.mbps, info.automatic ? "auto" : "fixed"));
    if (note) parts.push_back(*note);
    // All five stage strings are appended, in order, between the note and the lost count.
    for (const auto& stage : figures.stages) parts.push_back(stage);
    parts.push_back(fmt::format("lost {}", figures.frames_lost));
    return parts;
}

Result<RenderResult> render(Screen& screen, Output& output, HostLink& stream, Shared& shared, bool statistics,
                            pads::RumbleQueue& rumble) {
    // Each call gets a fresh loop, so counters, the kept picture and decode state start from zero.
    Loop loop(screen, output, stream, shared, statistics, rumble);
    return loop.run();
}

}  // namespace ombrafell_stream::guest
