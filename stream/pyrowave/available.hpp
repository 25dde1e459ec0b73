// Whether the PyroWave codec can be used in this process.
#pragma once

namespace ombrafell_stream::pyrowave {

// Worked out once per process; the first call logs why PyroWave is not available when it is
// not, and later calls give the same answer.
bool available();

}  // namespace ombrafell_stream::pyrowave
