// What every fuzz target shares: a quiet log, and a view of the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stream/log.hpp"

namespace ombrafell_fuzz {

inline void quiet_log() {
    if (auto off = ombrafell_stream::logging::Filter::parse("off")) ombrafell_stream::logging::set_filter(*off);
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace ombrafell_fuzz
