// The controller models the driver can present: for each, the report descriptor the real
// controller presents, its USB identity and its hardware IDs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "stream/windows/pad_protocol.hpp"

namespace ombrafell_driver {

using ombrafell_stream::windows::gamepad::PadModel;

struct ModelProfile {
    std::uint16_t model = 0;
    std::span<const std::uint8_t> descriptor;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t version = 0;
    // The model takes force-feedback effect reports.
    std::uint8_t effects = 0;
    // Zero-terminated UTF-16 strings ended by one more zero character; hardware_ids.size()
    // counts every character, so the byte length is twice it.
    std::u16string_view hardware_ids;

    std::uint32_t hardware_ids_bytes() const { return static_cast<std::uint32_t>(hardware_ids.size() * 2); }
};

// The profile of a model number, or null when the driver cannot present it.
const ModelProfile* profile(std::uint16_t model);

// Bit (model - 1) for every model number from 1 to 8 that has a profile.
std::uint32_t supported_model_mask();

constexpr bool is_xbox(std::uint16_t model) {
    return model == static_cast<std::uint16_t>(PadModel::XboxOneS) ||
           model == static_cast<std::uint16_t>(PadModel::XboxSeries);
}
constexpr bool is_playstation(std::uint16_t model) {
    return model == static_cast<std::uint16_t>(PadModel::DualShock4) ||
           model == static_cast<std::uint16_t>(PadModel::DualSense);
}

}  // namespace ombrafell_driver
