#include "core/tests/support/host_rig.hpp"

#include <cstdlib>

namespace ombrafell_core::test {

HostRig::HostRig() {
    std::filesystem::create_symlink(OMBRAFELL_STREAM_EXE, stand_ins.engine());
    ::setenv("OMBRAFELL_MEDIA", "synthetic", 1);
}

HostRig::~HostRig() {
    (void)host.stop();
    ::unsetenv("OMBRAFELL_MEDIA");
}

Status HostRig::prepare(bool direct, backend::ControllerEmulation controllers) {
    // The consent callback returns true for every prompt, so no consent is ever refused.
    return host.prepare(direct, controllers, [](const backend::Consent&) { return true; });
}

}  // namespace ombrafell_core::test
