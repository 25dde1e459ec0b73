// The folder of the virtual gamepads' sockets. The host replaces whatever has a pad's name
// there when it plugs that pad in, so the folder must be its user's alone.
#pragma once

#include <string>

#include "stream/error.hpp"

namespace ombrafell_driver::host {

// Makes the folder, for this user only, when it is missing. An existing one must be a
// folder, not a symbolic link, owned by this user and writable by no one else.
ombrafell_stream::Status prepare_hid_folder(const std::string& path);

}  // namespace ombrafell_driver::host
