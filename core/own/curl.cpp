/*
 * ready initialises libcurl once per process, and collect, shaped as a libcurl write callback,
 * appends the received bytes to a Body until its limit is reached.
 */
#include "core/own/curl.hpp"

#include <curl/curl.h>

#include <mutex>

namespace ombrafell_core::own::curl {

void ready() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    // For example, with a limit of 10 and 8 bytes held, a 4-byte chunk sets over_limit and none of
    // it is kept.
    if (body->bytes.size() + n > body->limit) {
        body->over_limit = true;
        return 0;  // ends the transfer
    }
    body->bytes.append(data, n);
    return n;
}

}  // namespace ombrafell_core::own::curl
