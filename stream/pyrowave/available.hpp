// Whether the PyroWave codec can be used in this process.
#pragma once

namespace ombrafell_stream::pyrowave {

// Worked out once per process, on first use, by making a PyroWave device; when that fails the
// first call logs why, and every call answers false.
bool available();

}  // namespace ombrafell_stream::pyrowave
