// Shaders compiled at build time (cmake: ombrafell_add_shaders) and embedded as SPIR-V.
#pragma once

#include <cstdint>
#include <span>

// Declares the SPIR-V of one embedded shader, e.g. OMBRAFELL_SHADER(convert_comp_spv) for
// convert.comp; use it at namespace scope.
#define OMBRAFELL_SHADER(symbol)                                 \
    namespace ombrafell_stream::shaders {                        \
    extern const std::span<const std::uint8_t> symbol;           \
    }
