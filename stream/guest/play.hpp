// The guest's whole stream session: chooses the graphics card, sets up Vulkan and sound,
// connects and asks for a stream, opens the video window, runs the guest's threads and the
// render loop until the stream ends, then shuts down, writes the optional report and
// announces the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stream/codec.hpp"
#include "stream/error.hpp"
#include "stream/guest/control.hpp"
#include "stream/guest/shared.hpp"
#include "stream/json.hpp"
#include "stream/net/control.hpp"
#include "stream/stats.hpp"
#include "stream/vk/device.hpp"
#include "stream/windows/window.hpp"

namespace ombrafell_stream::guest {

struct PlayOptions {
    std::string address;
    std::string name;
    std::filesystem::path data_folder;
    std::vector<std::string> unshared;
    std::optional<std::filesystem::path> report;
    std::optional<std::uint32_t> mbps;
    std::optional<std::uint32_t> adapter;
    std::optional<std::uint16_t> fps;
    std::optional<std::uint16_t> height;
    bool tearing = false;
    bool fullscreen = false;
    bool statistics = false;
    bool keep_black_bars = false;
    std::optional<codec::Codec> codec;
};

inline constexpr std::string_view no_graphics_card_message =
    "no graphics card on this PC offers Vulkan video decoding; a newer graphics driver may add it";

// What a session opens on this device besides the graphics card, the stream and the window:
// the sound, and the loop that reads the local gamepads. `real()` is this device's; tests
// put doubles in their place.
struct Devices {
    std::function<Result<Sound>()> open_sound;
    PadLoop pad_loop;

    static Devices real();
};

// Runs the session on the main thread; nothing on success.
Status play(const PlayOptions& options);
Status play(const PlayOptions& options, const Devices& devices);

// The graphics card to decode on: the one numbered `adapter` when given, else the first that
// decodes anything.
Result<vk::device::PhysicalDeviceInfo> choose_card(const std::vector<vk::device::PhysicalDeviceInfo>& cards,
                                                   std::optional<std::uint32_t> adapter);

// What the guest asks the host for.
net::control::StreamSettings stream_settings(const PlayOptions& options, const std::vector<codec::Codec>& decodable,
                                             bool software_av1, std::uint16_t cpu_threads,
                                             const windows::window::ScreenMode& screen);

// What a shared stream does not give of what was asked; none when the stream is not shared
// or gives all of it.
std::optional<std::string> shared_note(const net::control::StreamInfo& info, const PlayOptions& options);

// The report file's text: pretty JSON, keys in alphabetical order at every level.
std::string report_text(std::uint64_t frames_lost, const net::control::StreamInfo& info,
                        std::string_view present_mode, const stats::StageTimes& stages);

// The present mode's Vulkan name without prefix and suffix: "IMMEDIATE", "MAILBOX", "FIFO".
std::string_view present_mode_name(VkPresentModeKHR mode);

}  // namespace ombrafell_stream::guest
