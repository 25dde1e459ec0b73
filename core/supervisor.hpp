// Short auxiliary programs run with a time limit, so that none of them can hang the app.
// Every log event here carries the field `helper`: the caller's short label for the child.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/child.hpp"
#include "core/error.hpp"

namespace ombrafell_core::supervisor {

// What a child printed and how it ended. Both texts are decoded as UTF-8 with invalid
// sequences replaced by U+FFFD, and are not trimmed.
struct Output {
    child::ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
};

// Starts the program with empty input, collects both its outputs and waits for it, polling
// every 50 ms. `Io` when it cannot start or its state cannot be read; `Timeout` with the
// label and the limit when the limit passes first: the child is then terminated and reaped.
Result<Output> run(std::string_view label, const child::Command& command, std::chrono::nanoseconds limit);

// Ends the child if it still runs and reaps it. A child that has already exited is left
// alone, and nothing is logged. Failures are only logged.
void kill(child::Child& child, std::string_view label);

// Reads the pipe to its end, closes it and gives its content as text.
std::string collect(child::OwnedFd pipe);

}  // namespace ombrafell_core::supervisor
