#include "stream/platform/events.hpp"

#include <cstdio>
#include <mutex>

namespace ombrafell_stream::events {

namespace {
std::mutex& stdout_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void emit(const json::Value& value) {
    std::string line = json::dump(value);
    line += '\n';
    std::lock_guard lock(stdout_mutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::clearerr(stdout);  // a failed write is ignored; later lines try again
}

}  // namespace ombrafell_stream::events
