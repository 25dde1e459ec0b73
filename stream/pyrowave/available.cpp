#include "stream/pyrowave/available.hpp"

#include <mutex>

#include "stream/log.hpp"

namespace ombrafell_stream::pyrowave {

bool available() {
    static std::once_flag once;
    std::call_once(once, [] {
        logging::info("ombrafell_stream::pyrowave", "PyroWave is not available",
                      {logging::field("reason", "this build does not load the PyroWave library")});
    });
    return false;
}

}  // namespace ombrafell_stream::pyrowave
