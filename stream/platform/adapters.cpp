/*
 * Builds the `adapters` report: the PyroWave line, then one line per Vulkan device with the codecs
 * it can decode and encode, each list bracketed and comma-separated.
 */
#include "stream/platform/adapters.hpp"

#include <cstdio>

#include "stream/pyrowave/available.hpp"

namespace ombrafell_stream::adapters {
namespace {

std::string codec_list(const std::vector<codec::Codec>& codecs) {
    std::string text = "[";
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        if (i > 0) text += ", ";
        text += codec::display_name(codecs[i]);
    }
    return text + "]";
}

// Each line is flushed at once, so lines already printed show even when the device listing then
// fails; write errors are ignored.
void print(const std::string& text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fputc('\n', stdout);
    (void)std::fflush(stdout);
}

}  // namespace

std::string line(const vk::device::PhysicalDeviceInfo& device) {
    return std::to_string(device.index) + ": " + device.name + " (Vulkan video decoding: " + codec_list(device.decode) +
           ", encoding: " + codec_list(device.encode) + ")";
}

Status run() {
    print(pyrowave::available() ? "PyroWave: available" : "PyroWave: not available (see the log for why)");
    auto devices = OMB_TRY(vk::device::physical_devices());
    for (const auto& d : devices) print(line(d));
    return {};
}

}  // namespace ombrafell_stream::adapters
