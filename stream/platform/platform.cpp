#include "stream/platform/platform.hpp"

#include <string>

namespace ombrafell_stream {

Status platform(const Command& command, const std::filesystem::path&) {
    static constexpr const char* names[] = {"serve", "pair", "guests", "paired", "play", "adapters", "controllers"};
    return Error(std::string("the `") + names[command.index()] + "` mode is not available in this build");
}

}  // namespace ombrafell_stream
