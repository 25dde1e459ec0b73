// Starting the engine's threads under a name, so that a debugger, `top -H` and the thread
// list in /proc tell them apart. Every thread of the engine that has a name starts here.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "stream/error.hpp"

namespace ombrafell_stream::threads {

// Starts a thread under `name` (at most 15 characters are kept) that runs `body`. The name is
// in place before `body` starts and before this returns. Throws std::system_error, as
// std::thread does, when the thread cannot be started.
std::thread named_thread(const std::string& name, std::function<void()> body);

// The same, with the system's error as a value when the thread cannot be started.
Result<std::thread> start_named_thread(const std::string& name, std::function<void()> body);

}  // namespace ombrafell_stream::threads
