// The ports that a router must forward to this PC for guests to reach it from outside.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/words.hpp"

namespace ombrafell_core::ports {

enum class Protocol : std::uint8_t { tcp = 0, udp = 1 };

struct PortRule {
    Protocol protocol;
    std::uint16_t port;
    std::string purpose;

    friend bool operator==(const PortRule&, const PortRule&) = default;
};

// {protocol, port, purpose}.
void to_json(nlohmann::ordered_json& out, const PortRule& rule);

// The one port of the system: every stream's control, video, sound and input.
PortRule streaming();

}  // namespace ombrafell_core::ports

template <>
struct ombrafell_core::words::Table<ombrafell_core::ports::Protocol> {
    static constexpr std::array<std::string_view, 2> words = {"tcp", "udp"};
};
