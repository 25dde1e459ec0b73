/*
 * Answers, once per process, whether a PyroWave device can be made; the probe device is destroyed
 * when the lambda returns, and a failure is logged only by the first call.
 */
#include "stream/pyrowave/available.hpp"

#include <mutex>

#include "stream/log.hpp"
#include "stream/pyrowave/codec.hpp"

namespace ombrafell_stream::pyrowave {

bool available() {
    static std::once_flag once;
    static bool answer = false;
    std::call_once(once, [] {
        auto device = Device::create();
        if (device) {
            answer = true;
            return;
        }
        logging::info("ombrafell_stream::pyrowave", "PyroWave is not available",
                      {logging::field("error", device.error().to_string())});
    });
    return answer;
}

}  // namespace ombrafell_stream::pyrowave
