// The engine's standard-output lines: one compact JSON object per line.
#pragma once

#include <string>
#include <vector>

#include "stream/json.hpp"

namespace ombrafell_stream::events {

// Writes the value as one compact line (keys in byte order at every level) and a line
// feed, then flushes, all under the standard-output lock. Write failures are ignored.
void emit(const json::Value& value);

// While one lives, lines go to it instead of standard output (for tests).
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<std::string> lines() const;  // without their line feeds

private:
    friend void emit(const json::Value& value);
    std::vector<std::string> lines_;
};

}  // namespace ombrafell_stream::events
