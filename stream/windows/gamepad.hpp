// The engine's client of the virtual gamepad driver: finds and opens its device, checks
// the protocol, and plugs in, feeds, polls and unplugs virtual controllers with one
// synchronous I/O control request each.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "stream/error.hpp"
#include "stream/input.hpp"
#include "stream/windows/pad_protocol.hpp"
#include "stream/windows/stand_in/device_io.hpp"

namespace ombrafell_stream::windows::gamepad {

inline constexpr const char* not_installed_message =
    "the virtual gamepad driver is not installed (friends' controllers are not shared)";
inline constexpr const char* opening_context = "opening the virtual gamepad driver";
inline constexpr const char* refused_context = "the virtual gamepad driver refused a request";

// A buffer that starts with the request header {len, 2, 0}; each request appends its
// fields to it.
std::vector<std::uint8_t> header(std::uint32_t len);

// The input buffers of the requests, byte for byte.
std::vector<std::uint8_t> query_request();
std::vector<std::uint8_t> create_request(std::uint32_t slot, std::uint16_t model);
std::vector<std::uint8_t> slot_request(std::uint32_t slot);
std::vector<std::uint8_t> state_request(std::uint32_t slot, const input::PadState& state);

// The two motor levels of a pad's output: low frequency (strong) and high frequency (weak).
struct Rumble {
    std::uint16_t low = 0;
    std::uint16_t high = 0;
    bool operator==(const Rumble&) const = default;
};

// The rumble that a 48-byte output record carries, if its kind carries motors.
std::optional<Rumble> rumble_of(std::span<const std::uint8_t> output_record);

class Driver {
public:
    // Finds the first present driver device, opens it and checks that it speaks protocol 2.
    static Result<Driver> open();
    static Result<Driver> open(std::shared_ptr<stand_in::DeviceIo> devices);

    Driver(Driver&& other) noexcept;
    Driver& operator=(Driver&& other) noexcept;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    // Closes the handle; the driver unplugs every controller made through it.
    ~Driver();

    // The supported-model mask of the driver's query reply: bit m - 1 for model m.
    std::uint32_t models() const { return models_; }

    Status create(std::uint32_t slot, std::uint16_t model);
    Status submit(std::uint32_t slot, const input::PadState& state);
    Status destroy(std::uint32_t slot);
    // The controller's pending rumble; none when nothing is pending, the output carries no
    // motors or the request failed.
    std::optional<Rumble> poll_rumble(std::uint32_t slot);

private:
    Driver(std::shared_ptr<stand_in::DeviceIo> devices, stand_in::DeviceHandle handle, std::uint32_t models)
        : devices_(std::move(devices)), handle_(handle), models_(models) {}
    Status send(std::uint32_t code, const std::vector<std::uint8_t>& request);
    void close();

    std::shared_ptr<stand_in::DeviceIo> devices_;
    stand_in::DeviceHandle handle_ = 0;
    std::uint32_t models_ = 0;
};

}  // namespace ombrafell_stream::windows::gamepad
