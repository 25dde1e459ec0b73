// The gamepads connected to this PC, as the streaming engine lists them.
#pragma once

#include "core/error.hpp"
#include "core/own/process.hpp"

namespace ombrafell_core::own::controllers {

// Runs the engine's `controllers` listing (without a data folder) to its end and gives its
// `controllers` event. `Controllers` with the engine's message when it reports an error,
// or "no answer from the streaming program" when it prints no listing; `Timeout` when it
// runs past `limit`, and the engine is ended.
Result<process::Json> controllers(std::chrono::nanoseconds limit = process::short_run_limit);

}  // namespace ombrafell_core::own::controllers
