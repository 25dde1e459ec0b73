// A Windows GUID: the identifier of a device interface class or of a network interface.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ombrafell_stream::windows {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    bool operator==(const Guid&) const = default;
    auto operator<=>(const Guid&) const = default;
};

// The registry form, upper-case hex in braces: {27DEBBF5-1D1E-4E9C-906D-D104B1418B2B}.
std::string to_string(const Guid& guid);

}  // namespace ombrafell_stream::windows
