// What the app core's requests over libcurl share: the library's one set-up per process, and
// a response body collected up to a size limit.
#pragma once

#include <cstddef>
#include <string>

namespace ombrafell_core::own::curl {

// Sets the library up, once per process, before the first request.
void ready();

struct Body {
    std::size_t limit = 0;
    std::string bytes;
    bool over_limit = false;
};

// The library's write callback for a `Body`: a transfer that would pass the limit ends there,
// with `over_limit` set.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* body);

}  // namespace ombrafell_core::own::curl
