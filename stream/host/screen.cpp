/*
 * Finds the graphics card that can capture a given screen and reports what that card can encode.
 * open_screen lists the factory's hardware adapters and tries a Direct3D 11 device and a capture
 * on each in order. It keeps the first that works, together with the adapter's LUID. card_of turns
 * that LUID into Vulkan's byte form to find the same card, and encodable opens the screen only to
 * learn the LUID. Factory and device creation, the Vulkan card list and the PyroWave lookups all
 * go through a System, so tests can replace them.
 */
#include "stream/host/screen.hpp"

#include <algorithm>

#include "stream/pyrowave/available.hpp"

namespace ombrafell_stream::host {

namespace si = windows::stand_in;

const System& System::real() {
    // Built on the first call and shared by every later one.
    static const System system{
        [](std::shared_ptr<si::Factory1>& factory) { return si::create_dxgi_factory1(factory); },
        [](si::Adapter1& adapter, std::shared_ptr<si::D3D11Device>& device, std::shared_ptr<si::DeviceContext>& context) {
            return si::d3d11_create_device_on(adapter, device, context);
        },
        [] { return vk::device::physical_devices(); },
        [] { return pyrowave::available(); },
        [] { return pyrowave::library(); },
    };
    return system;
}

std::string adapter_name(const std::array<char16_t, 128>& description) {
    // Only trailing NULs are cut; a NUL followed by other text stays in the name.
    std::size_t end = description.size();
    while (end > 0 && description[end - 1] == u'\0') --end;
    std::string out;
    auto put = [&out](char32_t cp) {
        // UTF-8 takes one to four bytes depending on the code point; U+00E9 becomes 0xC3 0xA9.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    for (std::size_t i = 0; i < end; ++i) {
        const char16_t u = description[i];
        // A high surrogate followed by a low one makes one code point: D83D DE00 gives U+1F600,
        // written in four bytes.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < end && description[i + 1] >= 0xDC00 && description[i + 1] < 0xE000) {
            put(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(description[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            put(0xFFFD);
        } else {
            put(u);
        }
    }
    return out;
}

vk::device::Luid luid_bytes(std::uint64_t luid) {
    vk::device::Luid bytes{};
    // Byte i holds bits 8i to 8i+7, so 0x0000000100000002 becomes 02 00 00 00 01 00 00 00.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(luid >> (8 * i));
    return bytes;
}

std::uint64_t luid_value(const vk::device::Luid& bytes) {
    std::uint64_t v = 0;
    // The inverse of luid_bytes: byte i goes back to bits 8i and up.
    for (std::size_t i = 0; i < bytes.size(); ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
    return v;
}

Result<Screen> open_screen(std::uint32_t index) { return open_screen(System::real(), index); }

Result<std::vector<windows::d3d::Adapter>> hardware_adapters(si::Factory1& factory) {
    std::vector<windows::d3d::Adapter> adapters;
    for (std::uint32_t i = 0;; ++i) {
        std::shared_ptr<si::Adapter1> adapter;
        // The list ends at the first index that fails or yields no adapter.
        if (si::failed(factory.enum_adapters1(i, adapter)) || !adapter) break;
        si::AdapterDesc1 desc;
        if (auto r = adapter->get_desc1(desc); si::failed(r)) return windows::d3d::com_error(r);
        if (desc.flags & si::DXGI_ADAPTER_FLAG_SOFTWARE) continue;
        // The high part is cast to 32 unsigned bits first, so a negative value is not
        // sign-extended over the whole word.
        const std::uint64_t luid =
            (std::uint64_t{static_cast<std::uint32_t>(desc.luid_high)} << 32) | std::uint64_t{desc.luid_low};
        adapters.push_back({adapter_name(desc.description), std::move(adapter), luid});
    }
    return adapters;
}

Result<Screen> open_screen(const System& system, std::uint32_t index) {
    std::shared_ptr<si::Factory1> factory;
    // A success that returns no factory is reported as E_POINTER.
    if (auto r = system.create_factory(factory); si::failed(r) || !factory) {
        return windows::d3d::com_error(si::failed(r) ? r : si::E_POINTER).context("creating DXGI");
    }
    auto adapters = OMB_TRY(hardware_adapters(*factory));
    // The factory is released once the adapters are listed; each kept adapter holds its own
    // reference.
    factory.reset();

    std::string failures;
    for (auto& kept : adapters) {
        // A failed attempt destroys its device before the next adapter is tried.
        auto attempt = [&]() -> Result<Screen> {
            windows::d3d::CaptureDevice device;
            device.adapter = kept.adapter;
            if (auto r = system.create_device(*kept.adapter, device.device, device.context); si::failed(r)) {
                return windows::d3d::com_error(r).context("creating the Direct3D 11 capture device");
            }
            if (!device.device) return Error("no Direct3D device returned");
            if (!device.context) return Error("no Direct3D context returned");
            auto capture = OMB_TRY(windows::capture::Capture::create(device, index));
            return Screen{std::move(capture), std::move(device), kept.luid};
        };
        auto screen = attempt();
        if (screen) return screen;  // the adapters not tried are released untried
        if (!failures.empty()) failures += "; ";
        // Reasons are joined in adapter order, separated by semicolons.
        failures += kept.name + ": " + screen.error().to_string();
    }
    return Error("could not capture screen " + std::to_string(index) + ": " + failures);
}

Result<vk::device::PhysicalDeviceInfo> card_of(const std::vector<vk::device::PhysicalDeviceInfo>& devices,
                                               std::uint64_t luid) {
    const auto* card = vk::device::find_adapter(devices, luid_bytes(luid));
    if (card == nullptr) return Error("Vulkan does not see the graphics card the screen is plugged into");
    return *card;
}

Result<std::vector<codec::Codec>> encodable(std::uint32_t index) { return encodable(System::real(), index); }

Result<std::vector<codec::Codec>> encodable(const System& system, std::uint32_t index) {
    std::uint64_t luid = 0;
    {
        auto screen = OMB_TRY(open_screen(system, index));
        luid = screen.luid;
    }  // only the LUID is needed: the capture and the device go at once
    auto devices = OMB_TRY(system.physical_devices());
    auto card = OMB_TRY(card_of(devices, luid));
    std::vector<codec::Codec> codecs = card.encode;
    // AV1 is never offered, even when the card encodes it.
    std::erase(codecs, codec::Codec::av1);
    // PyroWave comes last, after every Vulkan video codec.
    if (system.pyrowave_available()) codecs.push_back(codec::Codec::pyrowave);
    return codecs;
}

}  // namespace ombrafell_stream::host
