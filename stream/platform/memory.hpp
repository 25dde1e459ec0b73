// How the engine's heap treats memory it frees.
#pragma once

namespace ombrafell_stream::memory {

// The engine's heap setting, applied once, at start: freed memory stays with the process for
// reuse as far as the allocator's own thresholds keep it, which follow the largest block the
// program has freed. It sets nothing: any setting would switch that adaptation off.
void keep_freed_memory();

}  // namespace ombrafell_stream::memory
