// Gamepads connected to this PC and the text form of a gamepad's identity, the controller
// key: four hexadecimal digits of the USB vendor id, a colon, four of the product id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace ombrafell_core::controllers {

struct Controller {
    std::string name;
    std::optional<std::string> key;  // none when the pad has no controller key

    friend bool operator==(const Controller&, const Controller&) = default;
};

// {name, key}, a missing key as null.
void to_json(nlohmann::ordered_json& out, const Controller& controller);

// The gamepads connected to this PC, in the engine's order. An element without a text name
// is called "Controller"; a key that is not a text is none. The errors of the engine's
// listing pass through.
Result<std::vector<Controller>> connected();

struct Key {
    std::uint16_t vendor;
    std::uint16_t product;

    friend bool operator==(const Key&, const Key&) = default;
};

// Reads a controller key with Unicode white space around it allowed: two halves of four
// characters around the first ':', each four hexadecimal digits of either case, or a '+'
// and three digits (as a standard unsigned-number reader takes them). Nothing otherwise.
std::optional<Key> parse_key(std::string_view text);

}  // namespace ombrafell_core::controllers
