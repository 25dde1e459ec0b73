// The guest's main loop: pumps the window, follows the stream, sends the window's input to
// the host, decodes every frame that arrived, draws the newest picture letterboxed with the
// End button and the statistics panel over it, and builds the statistics line each second.
// It runs on the main thread and returns when the stream ends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "stream/error.hpp"
#include "stream/geometry.hpp"
#include "stream/guest/shared.hpp"
#include "stream/input.hpp"
#include "stream/net/control.hpp"
#include "stream/paint/canvas.hpp"
#include "stream/pads/pads.hpp"
#include "stream/stats.hpp"

struct AVFrame;

namespace ombrafell_stream::guest {

// Raised by the console stop handler; read once per pass.
inline std::atomic<bool> STOP_REQUESTED{false};

// Installs the handler that raises STOP_REQUESTED on Ctrl+C, a hang-up or a termination
// request. Installing it again does nothing.
Status install_stop_handler();

// The end reasons the loop gives itself.
inline constexpr std::string_view window_closed_reason = "the stream window was closed";
inline constexpr std::string_view host_ended_reason = "the host ended the stream";
inline constexpr std::string_view user_ended_reason = "you ended the stream";

// What the loop needs of the video window and the presenter that draws into it.
class Screen {
public:
    virtual ~Screen() = default;
    // Handles pending window messages; false once the window is closed.
    virtual bool pump() = 0;
    virtual std::vector<input::WindowInput> take_input() = 0;
    // The client area, each side at least 1.
    virtual std::pair<std::uint32_t, std::uint32_t> size() = 0;
    // Sleeps until window input arrives, `wake` is set, or `limit` passes.
    virtual void wait(const windows::window::WakeEvent& wake, std::chrono::milliseconds limit) = 0;
    virtual void set_title(std::string_view title) = 0;

    virtual Status resize(std::uint32_t width, std::uint32_t height) = 0;
    // True when presented; false when the swap chain must be remade for the window's size.
    virtual Result<bool> draw(const AVFrame* picture, std::uint32_t width, std::uint32_t height,
                              const geometry::Rect& content) = 0;
    virtual void set_overlay(std::optional<std::span<const std::string>> lines) = 0;
    virtual void set_end_button(std::optional<paint::Canvas> image) = 0;
};

// What the loop needs of the video decoder.
class Pictures {
public:
    virtual ~Pictures() = default;
    // True when a new picture is ready.
    virtual Result<bool> decode(std::span<const std::uint8_t> bytes) = 0;
    // The current picture; none before the first.
    virtual const AVFrame* picture() const = 0;
    // The current picture's size; 0 before the first.
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
};

// What the loop needs of the stream.
class HostLink {
public:
    virtual ~HostLink() = default;
    virtual const net::control::StreamInfo& info() const = 0;
    virtual std::optional<std::string> ended() const = 0;
    virtual std::optional<net::control::HostEvent> poll_event() = 0;
    virtual void send(const net::control::GuestEvent& event) = 0;
};

// The loop's video side: the decoder, which the software AV1 decoder may replace, and the
// shared-stream note shown in the statistics.
struct Output {
    std::unique_ptr<Pictures> decoder;
    std::function<Result<std::unique_ptr<Pictures>>()> open_software_av1;
    bool software_av1_available = false;
    std::optional<std::string> shared_note;
};

struct RenderResult {
    stats::StageTimes stages;
    std::string reason;
};

// Runs until the stream ends. Errors (a failed resize or draw, or no software AV1 decoder)
// end it at once, without letting go of held keys.
Result<RenderResult> render(Screen& screen, Output& output, HostLink& stream, Shared& shared, bool statistics,
                            pads::RumbleQueue& rumble);

// The size to letterbox: the content rectangle's when it lies inside the picture and is not
// empty, else the picture's, else the stream's.
geometry::Size shown_size(geometry::Size picture, const ombrafell_stream_proto::ContentRect& content,
                          geometry::Size stream);

// The parts of one statistics line, in order.
struct StatisticsInput {
    double fps = 0;
    double mbps = 0;
    geometry::Size picture;
    std::array<std::string, 5> stages;
    std::uint64_t frames_lost = 0;
};
std::vector<std::string> statistics_parts(const StatisticsInput& figures, const net::control::StreamInfo& info,
                                          const std::optional<std::string>& note);

}  // namespace ombrafell_stream::guest
