// Data folders of a host and a guest that know each other, as pairing leaves them: each has
// its identity, the host's guests.json names the guest and the guest's hosts.json the host.
#pragma once

#include <filesystem>

namespace ombrafell_test {

// Whether both identities could be made.
bool pair_folders(const std::filesystem::path& host_data, const std::filesystem::path& guest_data);

}  // namespace ombrafell_test
