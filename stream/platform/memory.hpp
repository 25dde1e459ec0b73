// How the engine's heap treats memory it frees.
#pragma once

namespace ombrafell_stream::memory {

// Freed memory stays with the process for reuse (up to a bound) instead of being handed back
// to the system and faulted in again at the next large value. Called once, at start.
void keep_freed_memory();

}  // namespace ombrafell_stream::memory
