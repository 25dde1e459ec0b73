/*
 * Turns FFmpeg return codes into engine errors and routes FFmpeg's log output into the engine's
 * log. The installed callback formats each message of warning severity or worse into a fixed
 * buffer and hands it to forward_message, which repairs the UTF-8, strips trailing white space and
 * writes it under the "ffmpeg" target. error_string and check serve FFmpeg call sites.
 */
#include "stream/ffmpeg.hpp"

#include <cstdarg>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "stream/log.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_stream::ffmpeg {
namespace {

constexpr std::string_view target = "ffmpeg";

// Tells whether s ends in one white-space character and sets cut to its length in bytes; callers
// strip repeatedly.
bool is_space_at_end(std::string_view s, std::size_t& cut) {
    // ASCII white space, NEL, NBSP and the other Unicode spaces FFmpeg could end a line with.
    static constexpr std::string_view multi[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    if (s.empty()) return false;
    char c = s.back();
    // '\t' through '\r' covers tab, line feed, vertical tab, form feed and carriage return.
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
        cut = 1;
        return true;
    }
    for (auto m : multi) {
        if (s.size() >= m.size() && s.substr(s.size() - m.size()) == m) {
            cut = m.size();
            return true;
        }
    }
    return false;
}

void callback(void* object, int level, const char* format, va_list args) noexcept {
    // FFmpeg levels grow less severe as their numbers rise, so this keeps warnings and anything
    // worse.
    if (level > AV_LOG_WARNING) return;
    try {
        char line[1024];
        // Zeroing the buffer and measuring with strnlen bound the length to the buffer even if no
        // terminator is written.
        std::memset(line, 0, sizeof line);
        int print_prefix = 1;
        va_list copy;
        // The formatter gets a copy of the argument list, so the caller's list is left unconsumed.
        va_copy(copy, args);
        av_log_format_line2(object, level, format, copy, line, sizeof line, &print_prefix);
        va_end(copy);
        forward_message(level, std::string_view(line, ::strnlen(line, sizeof line)));
    } catch (...) {
        // Nothing may unwind into FFmpeg.
    }
}

}  // namespace

std::string error_string(std::int32_t code) {
    char buffer[256];
    std::memset(buffer, 0, sizeof buffer);
    (void)av_strerror(code, buffer, sizeof buffer);
    return utf8::repair(std::string_view(buffer, ::strnlen(buffer, sizeof buffer)));
}

Status check(std::int32_t code, std::string_view context) {
    // Codes of 0 or more are success; only negative FFmpeg codes become errors.
    if (code >= 0) return {};
    return Error(std::string(context) + ": " + error_string(code));
}

void forward_message(int level, std::string_view raw) {
    if (level > AV_LOG_WARNING) return;
    std::string text = utf8::repair(raw);
    std::size_t cut = 0;
    while (is_space_at_end(text, cut)) text.resize(text.size() - cut);
    // A message that was only white space is not logged.
    if (text.empty()) return;
    // Errors and anything more severe become warn, and warnings become info.
    auto engine_level = level <= AV_LOG_ERROR ? logging::Level::warn : logging::Level::info;
    logging::write(engine_level, target, text);
}

// The callback is process-wide and replaces whichever one FFmpeg had before.
void log_ffmpeg_messages() { av_log_set_callback(callback); }

}  // namespace ombrafell_stream::ffmpeg
