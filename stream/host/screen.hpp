// Finding the graphics card a screen is plugged into and opening its capture there, and the
// video codecs this host can offer for that screen.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stream/codec.hpp"
#include "stream/error.hpp"
#include "stream/pyrowave/library.hpp"
#include "stream/vk/device.hpp"
#include "stream/windows/capture.hpp"
#include "stream/windows/d3d.hpp"
#include "stream/windows/stand_in/dxgi_factory.hpp"

namespace ombrafell_stream::host {

inline constexpr const char* log_target = "ombrafell_stream::host";

// What the screen opening and the codec list call on the system. `real()` is the platform's;
// tests put doubles in its place.
struct System {
    std::function<windows::stand_in::HRESULT(std::shared_ptr<windows::stand_in::Factory1>&)> create_factory;
    std::function<windows::stand_in::HRESULT(windows::stand_in::Adapter1&,
                                             std::shared_ptr<windows::stand_in::D3D11Device>&,
                                             std::shared_ptr<windows::stand_in::DeviceContext>&)>
        create_device;
    std::function<Result<std::vector<vk::device::PhysicalDeviceInfo>>()> physical_devices;
    std::function<bool()> pyrowave_available;
    // The PyroWave library the pipeline encodes with; none when it is missing.
    std::function<const pyrowave::Library*()> pyrowave_library;

    static const System& real();
};

// An opened screen: its capture, the Direct3D device it was made with, and the LUID of the
// graphics card (HighPart in the upper 32 bits, LowPart in the lower).
struct Screen {
    std::unique_ptr<windows::capture::Capture> capture;
    windows::d3d::CaptureDevice device;
    std::uint64_t luid = 0;
};

// An adapter description's name: the UTF-16 text over the field's whole length (unpaired
// surrogates read as U+FFFD), trailing NULs removed.
std::string adapter_name(const std::array<char16_t, 128>& description);

// The LUID as Vulkan's 8 bytes (LowPart then HighPart, little-endian), and back.
vk::device::Luid luid_bytes(std::uint64_t luid);
std::uint64_t luid_value(const vk::device::Luid& bytes);

// The hardware adapters the factory lists, in its order, software adapters left out; the
// error of the first description that cannot be read.
Result<std::vector<windows::d3d::Adapter>> hardware_adapters(windows::stand_in::Factory1& factory);

// Opens screen `index` on the first hardware adapter that can capture it. Without any, the
// error lists why each adapter failed: "could not capture screen N: NAME: REASON; ...".
Result<Screen> open_screen(std::uint32_t index);
Result<Screen> open_screen(const System& system, std::uint32_t index);

// The Vulkan card with the screen's LUID, or "Vulkan does not see the graphics card the
// screen is plugged into".
Result<vk::device::PhysicalDeviceInfo> card_of(const std::vector<vk::device::PhysicalDeviceInfo>& devices,
                                               std::uint64_t luid);

// The codecs this host can offer for screen `index`, in order of preference: what the
// screen's card encodes with Vulkan video, without AV1, then PyroWave when it is available.
Result<std::vector<codec::Codec>> encodable(std::uint32_t index);
Result<std::vector<codec::Codec>> encodable(const System& system, std::uint32_t index);

}  // namespace ombrafell_stream::host
