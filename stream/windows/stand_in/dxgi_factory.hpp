// Stands in for the DXGI factory's adapter list (CreateDXGIFactory1, EnumAdapters1, GetDesc1)
// and for D3D11CreateDevice on a chosen adapter.
//
// On this system the graphics adapters are the devices Vulkan lists, in Vulkan's order; a CPU
// device such as lavapipe is an adapter like any other here (it is the only one on machines
// without a GPU). An adapter's LUID is the device layer's adapter identifier, and its outputs
// are the monitors of the X display named by DISPLAY (see dxgi.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "stream/windows/stand_in/d3d11.hpp"
#include "stream/windows/stand_in/dxgi.hpp"

namespace ombrafell_stream::windows::stand_in {

inline constexpr std::uint32_t DXGI_ADAPTER_FLAG_SOFTWARE = 2;

// DXGI_ADAPTER_DESC1, the part the screen opening reads.
struct AdapterDesc1 {
    std::array<char16_t, 128> description{};  // NUL-padded UTF-16
    std::uint32_t flags = 0;
    std::uint32_t luid_low = 0;  // AdapterLuid.LowPart
    std::int32_t luid_high = 0;  // AdapterLuid.HighPart
};

// IDXGIAdapter1.
class Adapter1 : public Adapter {
public:
    virtual HRESULT get_desc1(AdapterDesc1& desc) = 0;
};

// IDXGIFactory1.
class Factory1 {
public:
    virtual ~Factory1() = default;
    // DXGI_ERROR_NOT_FOUND past the last adapter.
    virtual HRESULT enum_adapters1(std::uint32_t index, std::shared_ptr<Adapter1>& adapter) = 0;
};

// CreateDXGIFactory1. Fails when Vulkan cannot list its devices (the reason is logged).
HRESULT create_dxgi_factory1(std::shared_ptr<Factory1>& factory);

// D3D11CreateDevice with an adapter (driver type unknown, BGRA support, feature levels 11.1
// and 11.0): the device and its immediate context. Here every adapter gets the same kind of
// device, which works on the engine's Vulkan device (see d3d11.hpp).
HRESULT d3d11_create_device_on(Adapter1& adapter, std::shared_ptr<D3D11Device>& device,
                               std::shared_ptr<DeviceContext>& context);

}  // namespace ombrafell_stream::windows::stand_in
