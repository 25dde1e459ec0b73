// How the gamepad driver's device interface is reached on Linux: the driver host serves it
// on a local stream socket, one connection standing for one open handle. Each I/O control
// travels in a small envelope around the request's and the reply's buffered bytes:
//   request: u32 code, u32 input length, u32 output length, then the input bytes;
//   reply:   u32 status (the driver's NTSTATUS), u32 information (the number of output
//            bytes returned), then that many output bytes.
// All little-endian. The driver host and the engine's device seam both follow this file.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace ombrafell_stream::windows::stand_in::pad_socket {

inline constexpr std::uint32_t request_header_size = 12;
inline constexpr std::uint32_t reply_header_size = 8;
// The largest input or output buffer a request may carry; the driver's records are far
// smaller. A larger one ends the connection.
inline constexpr std::uint32_t max_buffer = 4096;

// The variable that names the socket, for a driver host and an engine that agree on it.
inline constexpr const char* path_variable = "OMBRAFELL_PAD_DRIVER";
// Its place in the user's runtime folder when no variable names it.
inline constexpr const char* default_name = "ombrafell-pad-driver";

// The socket's path: the variable's value, else the default name in XDG_RUNTIME_DIR;
// empty when neither is set.
inline std::string path() {
    if (const char* named = std::getenv(path_variable); named != nullptr && *named != '\0') return named;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/" + default_name;
    }
    return {};
}

inline void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t get_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

}  // namespace ombrafell_stream::windows::stand_in::pad_socket
