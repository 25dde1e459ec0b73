# Writes the bytes of INPUT as a C++ source that defines SYMBOL (see Shaders.cmake).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from the compiled shader; do not edit.
#include <cstdint>
#include <span>

namespace ombrafell_stream::shaders {
namespace {
alignas(4) constexpr std::uint8_t bytes[${size}] = {
    ${bytes}
};
}  // namespace

extern const std::span<const std::uint8_t> ${SYMBOL};
const std::span<const std::uint8_t> ${SYMBOL}{bytes};

}  // namespace ombrafell_stream::shaders
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
