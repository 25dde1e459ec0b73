/*
 * Sends event lines to standard output, or to the one live Capture, choosing between them under
 * the same mutex that guards the capture pointer.
 */
#include "stream/platform/events.hpp"

#include <cstdio>
#include <mutex>

namespace ombrafell_stream::events {

namespace {
std::mutex& stdout_mutex() {
    static std::mutex m;
    return m;
}
Capture* capture = nullptr;  // guarded by stdout_mutex
}  // namespace

void emit(const json::Value& value) {
    // The value is serialised before the lock is taken, so other threads wait only for the write.
    std::string line = json::dump(value);
    std::lock_guard lock(stdout_mutex());
    if (capture != nullptr) {
        capture->lines_.push_back(std::move(line));
        return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::clearerr(stdout);  // a failed write is ignored; later lines try again
}

Capture::Capture() {
    std::lock_guard lock(stdout_mutex());
    capture = this;
}

Capture::~Capture() {
    std::lock_guard lock(stdout_mutex());
    capture = nullptr;
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(stdout_mutex());
    return lines_;
}

}  // namespace ombrafell_stream::events
