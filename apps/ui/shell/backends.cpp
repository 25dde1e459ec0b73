/*
 * Builds the engine-backed host and client over the app data folder. Each call looks the folder up
 * anew and moves it into a fresh object. `data_dir` passes the core lookup straight through.
 */
#include "apps/ui/shell/backends.hpp"

#include "core/own/client.hpp"
#include "core/own/host.hpp"
#include "core/paths.hpp"

namespace ombrafell_app::backends {

Result<std::unique_ptr<HostBackend>> host() {
    auto folder = OMB_TRY(ombrafell_core::paths::data_dir());
    // The engine object is made as its own type, then converted to the backend interface the
    // result carries.
    return std::unique_ptr<HostBackend>(std::make_unique<ombrafell_core::own::host::OwnHost>(std::move(folder)));
}

Result<std::unique_ptr<ClientBackend>> client() {
    auto folder = OMB_TRY(ombrafell_core::paths::data_dir());
    return std::unique_ptr<ClientBackend>(std::make_unique<ombrafell_core::own::client::OwnClient>(std::move(folder)));
}

Result<std::filesystem::path> data_dir() { return ombrafell_core::paths::data_dir(); }

}  // namespace ombrafell_app::backends
