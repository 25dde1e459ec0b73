// A host app for tests and benchmarks: the real engine beside the app, the recording set-up
// stand-ins on PATH (a fresh PC that accepts every prompt), synthetic frames for `serve`,
// and the app's host backend. `serve` listens on the fixed port: one rig per network
// namespace.
#pragma once

#include <filesystem>
#include <string>

#include "core/own/host.hpp"
#include "core/tests/support/setup_stand_ins.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_core::test {

struct HostRig {
    SetupStandIns stand_ins;
    ombrafell_test::TempDir app_data;
    own::host::OwnHost host{app_data.path()};

    HostRig();
    ~HostRig();
    HostRig(const HostRig&) = delete;
    HostRig& operator=(const HostRig&) = delete;

    // `prepare` with every consent given.
    Status prepare(bool direct, backend::ControllerEmulation controllers = backend::ControllerEmulation::automatic);
    // The engine data folder.
    std::filesystem::path engine_data() const { return std::filesystem::path(app_data.path()) / "stream"; }
};

}  // namespace ombrafell_core::test
