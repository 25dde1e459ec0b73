// The built web front end, embedded in the program at build time.
#pragma once

#include <cstddef>
#include <string_view>

namespace ombrafell_app::gtk {

struct Asset {
    std::string_view path;  // "/index.html", "/assets/index-....js"
    std::string_view mime;
    const unsigned char* data;
    std::size_t size;
};

// Every embedded file; ends with an entry whose path is empty.
extern const Asset embedded_assets[];

}  // namespace ombrafell_app::gtk
