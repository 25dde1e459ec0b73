// The subcommand runner for serve, play, adapters and controllers.
#pragma once

#include <filesystem>

#include "stream/error.hpp"
#include "stream/main/cli.hpp"

namespace ombrafell_stream {

Status platform(const Command& command, const std::filesystem::path& data_folder);

}  // namespace ombrafell_stream
