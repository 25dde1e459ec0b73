/*
 * Builds a DXGI-style factory from Vulkan's physical devices: create_dxgi_factory1 lists them once
 * and wraps each in an adapter whose description carries the device name as UTF-16 and its LUID,
 * and the factory hands those adapters out by index. Each adapter passes output enumeration to an
 * X11 adapter for the default display, so all adapters report the same monitors.
 */
#include "stream/windows/stand_in/dxgi_factory.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "stream/log.hpp"
#include "stream/utf8.hpp"
#include "stream/vk/device.hpp"

namespace ombrafell_stream::windows::stand_in {
namespace {

// One Vulkan device as a DXGI adapter; its outputs are those of the X display.
class VulkanAdapter final : public Adapter1 {
public:
    explicit VulkanAdapter(const vk::device::PhysicalDeviceInfo& info) : outputs_(x11_adapter(std::nullopt)) {
        // The name as UTF-16, cut to the field's length with room for a NUL.
        std::size_t n = 0;
        for (char32_t cp : utf8::code_points(info.name)) {
            const bool pair = cp >= 0x10000;
            // Stops at the first code point that does not fit, so the last slot always stays NUL:
            // at n 127 nothing more fits, and a surrogate pair fits only up to n 125.
            if (n + (pair ? 2 : 1) >= desc_.description.size()) break;
            if (pair) {
                // U+1F600 becomes 0xF600 after the subtraction, giving the high surrogate 0xD83D
                // and the low one 0xDC00 + 0x200.
                cp -= 0x10000;
                desc_.description[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
                desc_.description[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                desc_.description[n++] = static_cast<char16_t>(cp);
            }
        }
        // Without a LUID both halves stay zero. Bytes read little-endian: b[0] is the lowest byte
        // of the low part, b[4] of the high part.
        if (info.luid) {
            const auto& b = *info.luid;
            desc_.luid_low = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                             std::uint32_t{b[3]} << 24;
            desc_.luid_high = static_cast<std::int32_t>(std::uint32_t{b[4]} | std::uint32_t{b[5]} << 8 |
                                                        std::uint32_t{b[6]} << 16 | std::uint32_t{b[7]} << 24);
        }
    }

    HRESULT get_desc1(AdapterDesc1& desc) override {
        desc = desc_;
        return S_OK;
    }
    HRESULT enum_outputs(std::uint32_t index, std::shared_ptr<Output>& output) override {
        return outputs_->enum_outputs(index, output);
    }

private:
    // flags is never set, so no adapter reports itself as software.
    AdapterDesc1 desc_;
    std::shared_ptr<Adapter> outputs_;
};

class VulkanFactory final : public Factory1 {
public:
    explicit VulkanFactory(std::vector<std::shared_ptr<Adapter1>> adapters) : adapters_(std::move(adapters)) {}
    HRESULT enum_adapters1(std::uint32_t index, std::shared_ptr<Adapter1>& adapter) override {
        if (index >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
        adapter = adapters_[index];
        return S_OK;
    }

private:
    std::vector<std::shared_ptr<Adapter1>> adapters_;
};

}  // namespace

// On failure the reason is logged and factory is left untouched; on success adapters keep Vulkan's
// order.
HRESULT create_dxgi_factory1(std::shared_ptr<Factory1>& factory) {
    auto devices = vk::device::physical_devices();
    if (!devices) {
        logging::warn("ombrafell_stream::windows::stand_in", "Vulkan cannot list the graphics adapters",
                      {logging::field("error", devices.error().to_string())});
        return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
    }
    std::vector<std::shared_ptr<Adapter1>> adapters;
    for (const auto& d : *devices) adapters.push_back(std::make_shared<VulkanAdapter>(d));
    factory = std::make_shared<VulkanFactory>(std::move(adapters));
    return S_OK;
}

// The adapter is ignored: every adapter gets the same kind of device.
HRESULT d3d11_create_device_on(Adapter1&, std::shared_ptr<D3D11Device>& device, std::shared_ptr<DeviceContext>& context) {
    return d3d11_create_device(device, context);
}

}  // namespace ombrafell_stream::windows::stand_in
