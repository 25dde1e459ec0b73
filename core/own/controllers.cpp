/*
 * Runs the engine's controllers command to the end and returns the first JSON object whose event
 * is "controllers". An error event takes precedence over any listing, and a run with no such
 * object gives a fixed Controllers message.
 */
#include "core/own/controllers.hpp"

namespace ombrafell_core::own::controllers {

Result<process::Json> controllers(std::chrono::nanoseconds limit) {
    auto program = OMB_TRY(process::exe());
    const auto finished = OMB_TRY(
        child::run_to_end(child::Command{std::move(program), {"controllers"}}, limit, process::timeout_label));
    auto found = process::events(finished.out);
    if (found.error) return CoreError(error::Controllers{std::move(*found.error)});
    for (auto& value : found.values) {
        if (!value.is_object()) continue;
        const auto event = value.find("event");
        if (event != value.end() && *event == "controllers") return std::move(value);
    }
    return CoreError(error::Controllers{"no answer from the streaming program"});
}

}  // namespace ombrafell_core::own::controllers
