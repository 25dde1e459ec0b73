// The `adapters` subcommand: PyroWave's availability and the Vulkan graphics cards.
#pragma once

#include <string>

#include "stream/error.hpp"
#include "stream/vk/device.hpp"

namespace ombrafell_stream::adapters {

// "0: NAME (Vulkan video decoding: [H264, Hevc], encoding: [])".
std::string line(const vk::device::PhysicalDeviceInfo& device);

// Prints the PyroWave line, then one line per graphics card, to standard output; fails with
// the device listing's error after the PyroWave line.
Status run();

}  // namespace ombrafell_stream::adapters
