// FFmpeg return codes as engine errors, and FFmpeg's own log routed into the engine's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stream/error.hpp"

namespace ombrafell_stream::ffmpeg {

// FFmpeg's description of an error code.
std::string error_string(std::int32_t code);

// Success for codes of 0 or more; otherwise one error "context: description".
Status check(std::int32_t code, std::string_view context);

// Installs FFmpeg's process-wide log callback: errors and worse are logged at warn level,
// warnings at info level, under the target "ffmpeg"; less severe messages are dropped.
void log_ffmpeg_messages();

// The callback's handling of one formatted message (exposed for tests): logs `line` at the
// level that FFmpeg's `level` maps to, after trimming trailing white space.
void forward_message(int level, std::string_view line);

}  // namespace ombrafell_stream::ffmpeg
