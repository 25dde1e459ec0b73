// The engine's standard-output lines: one compact JSON object per line.
#pragma once

#include "stream/json.hpp"

namespace ombrafell_stream::events {

// Writes the value as one compact line (keys in byte order at every level) and a line
// feed, then flushes, all under the standard-output lock. Write failures are ignored.
void emit(const json::Value& value);

}  // namespace ombrafell_stream::events
