// The allocator adapts two thresholds to the blocks the program frees. A block above the
// mapping threshold (128 KiB at first) is mapped for itself; once such a block is freed,
// blocks up to its size (at most 32 MiB) come from the heap instead, and free memory at the
// top of an arena goes back to the system once it reaches twice that size. Pictures and large
// key frames, blocks of a few MiB made and freed over and over, are so reused instead of being
// faulted in again at each one, and what each arena keeps (every thread that allocates may
// have one) stays below twice the largest block freed so far.
//
// Setting either threshold or the top padding (mallopt, or the allocator's tunables) switches
// that adaptation off for good, and no fixed bound serves both: blocks above it go back at
// every free and are faulted in again at the next, and every arena may keep what lies below
// it. The longest standard-input line builds only the members it reads; the memory its reading
// takes (about twice the line, freed once it is answered) may be faulted in again for each
// such line, some ten milliseconds more, which needs no setting. So the engine sets none.
#include "stream/platform/memory.hpp"

namespace ombrafell_stream::memory {

void keep_freed_memory() {}

}  // namespace ombrafell_stream::memory
