// Vulkan in tests: the Khronos validation layer on for every instance the test process (and
// the children it starts with `validation_env`) creates, its messages collected in a file,
// and any validation error failing the test that caused it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/vk/device.hpp"

namespace ombrafell_test {

// The environment that turns the validation layer on, writing to `log_file`.
std::map<std::string, std::string> validation_env(const std::string& log_file);

// The validation errors in a layer log: every message reported as an error, one per entry.
std::string validation_errors(const std::string& log_text);

// Lavapipe keeps some state of graphics pipelines reachable only from its own globals, and
// the loader unloads the driver with the last instance, after which the leak checker no
// longer sees that reference. Call after creating a device that draws: the driver then stays
// loaded, which keeps the leak check true.
void keep_graphics_driver_loaded();

// Base fixture for tests that use Vulkan: turns the layer on for this process before the test
// body runs and fails the test when the layer reported an error during it.
class VulkanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::string& validation_log() const { return log_; }

private:
    std::string log_;
    std::string settings_;
};

// The same with the process's Vulkan device made on the first GPU (lavapipe), and a frame pool
// on it when a test asks for one.
class VulkanDeviceTest : public VulkanTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Makes `pool_` at the given size.
    void make_pool(std::uint32_t width, std::uint32_t height);

    std::unique_ptr<ombrafell_stream::vk::device::Vulkan> vulkan_;
    std::optional<ombrafell_stream::ffmpeg::FramePool> pool_;
};

}  // namespace ombrafell_test
