// The backend objects the commands, the pairing loop, the join thread and the join watcher
// work through: each call makes a fresh object over the app data folder.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/backend.hpp"
#include "core/error.hpp"

namespace ombrafell_app::backends {

using HostBackend = ombrafell_core::backend::HostBackend;
using ClientBackend = ombrafell_core::backend::ClientBackend;
template <class T>
using Result = ombrafell_core::Result<T>;

// The engine-backed host over the app data folder, or `NoDataDir`.
Result<std::unique_ptr<HostBackend>> host();
// The engine-backed client over the app data folder, or `NoDataDir`.
Result<std::unique_ptr<ClientBackend>> client();
// The app data folder.
Result<std::filesystem::path> data_dir();

// Where the shell gets its backends and data folder from: the functions above in the app,
// doubles in tests.
struct Source {
    std::function<Result<std::unique_ptr<HostBackend>>()> host = backends::host;
    std::function<Result<std::unique_ptr<ClientBackend>>()> client = backends::client;
    std::function<Result<std::filesystem::path>()> data_dir = backends::data_dir;
};

}  // namespace ombrafell_app::backends
