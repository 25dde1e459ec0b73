// Scripted graphics adapters for the screen opening: a factory that lists them, each with its
// description, the outcome of making its Direct3D device and the screens of a scripted
// duplication.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "stream/host/screen.hpp"
#include "stream/tests/support/capture_double.hpp"

namespace ombrafell_test {

namespace si = ombrafell_stream::windows::stand_in;

// Describes one scripted adapter. A failing desc_result makes get_desc1 return it and leave the
// description untouched. A failing device_result makes create_device return it before any device
// exists.
struct AdapterSpec {
    std::u16string name;
    std::uint64_t luid = 0;
    std::uint32_t flags = 0;
    // Read only when script is null. It then becomes the output count of a fresh ScreenScript.
    std::uint32_t outputs = 0;  // screens, when no script is given
    si::HRESULT desc_result = si::S_OK;
    si::HRESULT device_result = si::S_OK;
    std::shared_ptr<ScreenScript> script;  // the screens and what they show
    std::shared_ptr<si::ContextFaults> faults;  // failures of its devices' immediate contexts
};

// Adds the Adapter1 description on top of a ScriptedAdapter, which answers output enumeration. The
// spec is kept so that scripted_system's create_device can read device_result and faults back from
// the adapter.
class ScriptedAdapter1 final : public si::Adapter1 {
public:
    explicit ScriptedAdapter1(AdapterSpec spec) : spec_(std::move(spec)) {
        // Copies the shared_ptr. Copies of one spec, and every factory built from them, share a
        // single ScreenScript, so its counters add up across adapters and factories.
        auto script = spec_.script;
        if (!script) {
            // Every ScreenScript field except outputs keeps its default: output5 present, a 64x32
            // mode, and acquires that time out.
            script = std::make_shared<ScreenScript>();
            script->outputs = spec_.outputs;
        }
        outputs_ = std::make_shared<ScriptedAdapter>(script);
    }
    si::HRESULT get_desc1(si::AdapterDesc1& desc) override {
        if (si::failed(spec_.desc_result)) return spec_.desc_result;
        // Copies the name unit by unit, stopping at the shorter of the two lengths. No terminator
        // is written, so description entries past the name keep whatever desc already held.
        for (std::size_t i = 0; i < spec_.name.size() && i < desc.description.size(); ++i) {
            desc.description[i] = spec_.name[i];
        }
        desc.flags = spec_.flags;
        // Splits the 64-bit luid into halves. For example, 0x100000002 gives luid_low 2 and
        // luid_high 1.
        desc.luid_low = static_cast<std::uint32_t>(spec_.luid);
        desc.luid_high = static_cast<std::int32_t>(spec_.luid >> 32);
        return si::S_OK;
    }
    si::HRESULT enum_outputs(std::uint32_t index, std::shared_ptr<si::Output>& output) override {
        return outputs_->enum_outputs(index, output);
    }
    // Read by create_device after casting the adapter back to ScriptedAdapter1.
    const AdapterSpec& spec() const { return spec_; }

private:
    AdapterSpec spec_;
    std::shared_ptr<si::Adapter> outputs_;
};

class ScriptedFactory final : public si::Factory1 {
public:
    // Gives each spec its own ScriptedAdapter1, in list order, so enum_adapters1 index i is
    // specs[i].
    explicit ScriptedFactory(const std::vector<AdapterSpec>& specs) {
        for (const auto& s : specs) adapters_.push_back(std::make_shared<ScriptedAdapter1>(s));
    }
    si::HRESULT enum_adapters1(std::uint32_t index, std::shared_ptr<si::Adapter1>& adapter) override {
        // Enumeration loops stop on DXGI_ERROR_NOT_FOUND, so an empty spec list yields no
        // adapters.
        if (index >= adapters_.size()) return si::DXGI_ERROR_NOT_FOUND;
        adapter = adapters_[index];
        return si::S_OK;
    }

private:
    std::vector<std::shared_ptr<si::Adapter1>> adapters_;
};

// A system of scripted adapters and the given Vulkan cards (the real list when none); PyroWave
// encodes with `pyrowave_library` (none: the library is missing).
inline ombrafell_stream::host::System scripted_system(
    std::vector<AdapterSpec> adapters,
    std::optional<std::vector<ombrafell_stream::vk::device::PhysicalDeviceInfo>> cards = std::nullopt,
    bool pyrowave = false, si::HRESULT factory_result = si::S_OK,
    const ombrafell_stream::pyrowave::Library* pyrowave_library = nullptr) {
    using ombrafell_stream::Result;
    using Cards = std::vector<ombrafell_stream::vk::device::PhysicalDeviceInfo>;
    ombrafell_stream::host::System s;
    // Captures the adapter specs by value. Each call builds a new factory with new adapters,
    // though their scripts stay shared. A failing factory_result is returned before factory is
    // assigned.
    s.create_factory = [adapters, factory_result](std::shared_ptr<si::Factory1>& factory) {
        if (si::failed(factory_result)) return factory_result;
        factory = std::make_shared<ScriptedFactory>(adapters);
        return si::S_OK;
    };
    s.create_device = [](si::Adapter1& adapter, std::shared_ptr<si::D3D11Device>& device,
                         std::shared_ptr<si::DeviceContext>& context) {
        // Holds only for adapters handed out by ScriptedFactory, because the cast assumes a
        // ScriptedAdapter1.
        const auto& spec = static_cast<ScriptedAdapter1&>(adapter).spec();
        if (si::failed(spec.device_result)) return spec.device_result;
        // The spec's faults go to the device's immediate context, so context calls fail as that
        // spec scripts.
        return si::d3d11_create_device(device, context, spec.faults);
    };
    // A given list, even an empty one, is returned unchanged on every call. With nullopt, the
    // cards are enumerated for real each time.
    if (cards) {
        s.physical_devices = [cards]() -> Result<Cards> { return *cards; };
    } else {
        s.physical_devices = [] { return ombrafell_stream::vk::device::physical_devices(); };
    }
    // Both answers are fixed when the System is built and never change afterwards.
    s.pyrowave_available = [pyrowave] { return pyrowave; };
    s.pyrowave_library = [pyrowave_library] { return pyrowave_library; };
    return s;
}

}  // namespace ombrafell_test
