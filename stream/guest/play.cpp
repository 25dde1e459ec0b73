/*
 * Sets up and runs one guest stream: picks a Vulkan card, opens sound, the client and the stream,
 * announces it, opens the window, screen and decoder, starts the control and controllers threads,
 * then runs render until the stream ends. Shared is the state the threads and render have in
 * common; once the threads start, every way out clears its running flag and joins them.
 * DecoderPictures and StreamHostLink adapt the decoder and the stream to the interfaces render
 * uses, and the free helpers derive the settings, the shared-stream note and the end report.
 */
#include "stream/guest/play.hpp"

#include <sched.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "stream/client/client.hpp"
#include "stream/client/stream.hpp"
#include "stream/ffmpeg/decoder.hpp"
#include "stream/files.hpp"
#include "stream/guest/control.hpp"
#include "stream/guest/receiver.hpp"
#include "stream/guest/render.hpp"
#include "stream/guest/screen.hpp"
#include "stream/log.hpp"
#include "stream/platform/events.hpp"
#include "stream/pyrowave/available.hpp"
#include "stream/video/decoder.hpp"
#include "stream/windows/wifi.hpp"

namespace ombrafell_stream::guest {
namespace {

constexpr std::string_view target = "ombrafell_stream::guest::play";

class DecoderPictures final : public Pictures {
public:
    explicit DecoderPictures(video::VideoDecoder decoder) : decoder_(std::move(decoder)) {}
    Result<bool> decode(std::span<const std::uint8_t> bytes) override { return decoder_.decode(bytes); }
    const AVFrame* picture() const override {
        const auto* frame = decoder_.frame();
        // Gives null while the decoder holds no frame.
        return frame != nullptr ? frame->get() : nullptr;
    }
    std::uint32_t width() const override { return decoder_.width(); }
    std::uint32_t height() const override { return decoder_.height(); }

private:
    video::VideoDecoder decoder_;
};

// A decoder that cannot be opened returns its error through OMB_TRY.
Result<std::unique_ptr<Pictures>> open_pictures(codec::Codec codec, const vk::device::Vulkan& vulkan, bool software) {
    auto decoder = OMB_TRY(video::VideoDecoder::open(codec, vulkan, software));
    return std::unique_ptr<Pictures>(std::make_unique<DecoderPictures>(std::move(decoder)));
}

// Forwards each call to the stream, so render can run over the HostLink interface.
class StreamHostLink final : public HostLink {
public:
    explicit StreamHostLink(std::shared_ptr<client::Stream> stream) : stream_(std::move(stream)) {}
    const net::control::StreamInfo& info() const override { return stream_->info(); }
    std::optional<std::string> ended() const override { return stream_->ended(); }
    std::optional<net::control::HostEvent> poll_event() override { return stream_->poll_event(); }
    void send(const net::control::GuestEvent& event) override { stream_->send(event); }

private:
    std::shared_ptr<client::Stream> stream_;
};

std::uint16_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the affinity cannot be read, one processor is assumed.
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    // Clamped to 1..65535 so the count fits in 16 bits.
    return static_cast<std::uint16_t>(std::clamp(count, 1, 0xFFFF));
}

std::string codec_list(const std::vector<codec::Codec>& codecs) {
    std::vector<std::string_view> names;
    for (auto c : codecs) names.push_back(codec::display_name(c));
    return fmt::format("[{}]", fmt::join(names, ", "));
}

// Waits for a helper thread; the stream is over either way.
void join(std::thread& thread) {
    if (thread.joinable()) thread.join();
}

}  // namespace

Result<vk::device::PhysicalDeviceInfo> choose_card(const std::vector<vk::device::PhysicalDeviceInfo>& cards,
                                                   std::optional<std::uint32_t> adapter) {
    const auto chosen = std::find_if(cards.begin(), cards.end(), [&](const auto& card) {
        // With an adapter the card with that index is taken whatever it decodes; without one, the
        // first card that decodes any codec.
        return adapter ? card.index == *adapter : !card.decode.empty();
    });
    if (chosen == cards.end()) return Error(std::string(no_graphics_card_message));
    return *chosen;
}

net::control::StreamSettings stream_settings(const PlayOptions& options, const std::vector<codec::Codec>& decodable,
                                             bool software_av1, std::uint16_t cpu_threads,
                                             const windows::window::ScreenMode& screen) {
    net::control::StreamSettings settings;
    settings.codec = options.codec;
    settings.decodable = decodable;
    if (software_av1) settings.software_decodable = {codec::Codec::av1};
    settings.cpu_threads = cpu_threads;
    // Unset options follow the screen: its height, and its refresh rate capped at 65535 fps.
    settings.height = options.height.value_or(screen.height);
    settings.fps = options.fps.value_or(static_cast<std::uint16_t>(std::min<std::uint32_t>(screen.refresh, 0xFFFF)));
    // Mbit/s become kbit/s, e.g. 20 gives 20000; without a rate the bitrate is left unset.
    if (options.mbps) settings.bitrate_kbps = *options.mbps * 1000;
    settings.cut_black_bars = !options.keep_black_bars;
    // Aspect ratio in thousandths, e.g. 2560x1440 gives 1777; a height of 0 counts as 1.
    settings.screen_aspect_milli =
        static_cast<std::uint32_t>(std::uint64_t{screen.width} * 1000 / std::max<std::uint16_t>(screen.height, 1));
    return settings;
}

// Only for a shared stream where a requested setting differs, e.g. "Shared stream: 1920x1080, 120
// fps (you asked 60 fps)".
std::optional<std::string> shared_note(const net::control::StreamInfo& info, const PlayOptions& options) {
    if (!info.shared) return std::nullopt;
    std::vector<std::string> unmet;
    if (options.codec && *options.codec != info.codec) unmet.emplace_back(codec::display_name(*options.codec));
    if (options.height && *options.height != info.height) unmet.push_back(fmt::format("{}p", *options.height));
    if (options.fps && *options.fps != info.fps) unmet.push_back(fmt::format("{} fps", *options.fps));
    // Only the bitrate mode is compared: a fixed rate different from the host's fixed rate is not
    // listed.
    const bool automatic_wanted = !options.mbps;
    if (automatic_wanted != info.automatic) {
        unmet.push_back(options.mbps ? fmt::format("{} Mbit/s", *options.mbps) : std::string("automatic bitrate"));
    }
    if (unmet.empty()) return std::nullopt;
    return fmt::format("Shared stream: {}x{}, {} fps (you asked {})", info.width, info.height, info.fps,
                       fmt::join(unmet, ", "));
}

std::string report_text(std::uint64_t frames_lost, const net::control::StreamInfo& info,
                        std::string_view present_mode, const stats::StageTimes& stages) {
    // Plain values keep their keys sorted, also those of the summary.
    auto summary = json::parse(json::dump(stages.summary().to_json()));
    json::Value report = {{"frames_lost", frames_lost},
                          {"info", info.to_value()},
                          {"present_mode", std::string(present_mode)},
                          {"stages", summary ? std::move(*summary) : json::Value::object()}};
    return json::dump_indented(report, 2);
}

std::string_view present_mode_name(VkPresentModeKHR mode) {
    switch (mode) {
        case VK_PRESENT_MODE_IMMEDIATE_KHR: return "IMMEDIATE";
        case VK_PRESENT_MODE_MAILBOX_KHR: return "MAILBOX";
        case VK_PRESENT_MODE_FIFO_KHR: return "FIFO";
        case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return "FIFO_RELAXED";
        default: return "UNKNOWN";
    }
}

// The real sound device and gamepad loop used outside tests.
Devices Devices::real() { return Devices{guest::open_sound, pads::run}; }

Status play(const PlayOptions& options) { return play(options, Devices::real()); }

Status play(const PlayOptions& options, const Devices& devices) {
    const auto cards = OMB_TRY(vk::device::physical_devices());
    const auto card = OMB_TRY(choose_card(cards, options.adapter));
    logging::info(target, "decoding with Vulkan",
                  {logging::field("card", card.name), logging::field("decode", codec_list(card.decode))});

    const auto vulkan = OMB_TRY(vk::device::Vulkan::create(card.index, window_instance_extensions(), {"VK_KHR_swapchain"}));
    auto wake = OMB_TRY(windows::window::WakeEvent::create());

    std::optional<Sound> sound;
    // A device without sound still streams; the failure is only logged.
    if (auto opened = devices.open_sound()) {
        sound = std::move(*opened);
    } else {
        logging::warn(target, "no sound on this device", {logging::field("error", opened.error().to_string())});
    }

    auto shared = std::make_shared<Shared>(std::move(wake), std::move(sound));
    auto client = OMB_TRY(client::Client::create(options.data_folder, media_handler(shared)));

    const auto address = OMB_TRY(client::resolve(options.address));
    const auto screen_mode = windows::window::main_screen();
    auto decodable = card.decode;
    // pyrowave is offered alongside the card's decoders when it is available.
    if (pyrowave::available()) decodable.push_back(codec::Codec::pyrowave);
    const auto settings = stream_settings(options, decodable, ffmpeg::software_av1_available(), usable_processors(),
                                          screen_mode);
    auto stream = OMB_TRY(client->stream(address, options.name, settings));
    // Failing to narrow the socket to the host is only logged.
    if (auto heard = client->hear_only_host(); !heard) {
        logging::warn(target, "the socket hears every address", {logging::field("error", heard.error().to_string())});
    }
    const auto& info = stream->info();

    events::emit({{"event", "streaming"}, {"info", info.to_value()}});
    logging::info(target, "streaming", {logging::field("info", info.debug_text())});

    Output output;
    output.shared_note = shared_note(info, options);
    if (output.shared_note) {
        logging::info(target, *output.shared_note);
        events::emit({{"event", "shared"}, {"note", *output.shared_note}});
    }

    auto wifi = windows::wifi::QuietWifi::start();

    auto window = OMB_TRY(windows::window::Window::open(info.host + " - Ombrafell", 1280, 720));
    window.keep_awake();
    if (options.fullscreen) OMB_TRY(window.toggle_fullscreen());

    // The screen syncs presentation unless tearing was asked for.
    auto screen = OMB_TRY(open_screen(*vulkan, window, !options.tearing));
    output.decoder = OMB_TRY(open_pictures(info.codec, *vulkan, info.software_decode));
    output.software_av1_available = ffmpeg::software_av1_available();
    // Captures vulkan by reference; output is emptied before vulkan goes out of scope.
    output.open_software_av1 = [&vulkan] { return open_pictures(codec::Codec::av1, *vulkan, true); };

    // From here on the threads run; they are stopped and joined before any way out.
    auto control = OMB_TRY(start_control(stream, shared));
    auto rumble = pads::RumbleQueue::make();
    auto controllers = start_controllers(rumble, options.unshared, shared, stream, devices.pad_loop);
    // When the controllers thread cannot start, the control thread is stopped and joined before
    // the error returns.
    if (!controllers) {
        shared->running.store(false);
        join(control);
        return std::move(controllers).error();
    }

    StreamHostLink link(stream);
    // render blocks until the stream ends or fails.
    auto rendered = render(*screen, output, link, *shared, options.statistics, *rumble);

    // Clearing the flag makes both helper loops leave at their next check.
    shared->running.store(false);
    // Lets the key and button releases the loop just sent reach the host first.
    stream->close();
    join(control);
    join(*controllers);

    // A render error is returned only after both threads have been joined.
    if (!rendered) return std::move(rendered).error();

    if (options.report) {
        const auto text = report_text(shared->frames_lost.load(), info, screen->present_mode(), rendered->stages);
        // The report is written atomically; a failure returns with context, and the "ended" event
        // is not emitted.
        OMB_TRY_CTX("writing the report " + options.report->string(), files::write_atomic(*options.report, text));
    }
    events::emit({{"event", "ended"}, {"reason", rendered->reason}});

    rumble->close();
    // The decoders go first and then the screen, in this order, before the rest of play's locals
    // are destroyed.
    output = Output{};
    screen.reset();
    return {};
}

}  // namespace ombrafell_stream::guest
