// A large control message or standard-input line is read into many small values that are
// all freed together once it has been handled. By default the allocator hands the pages at
// the top of the heap back to the system as soon as more than a little is free there, and
// serves large blocks (a long array's storage) from pages mapped for that block alone; the
// next such message then faults every one of those pages in again, which costs more than
// reading the text itself (on a virtual machine several times more). The heap keeps up to
// `kept_bytes` of freed memory instead, and blocks up to `mapped_from` come from the heap.
// The allocator holds that bound for each of its arenas, and every thread that allocates
// may have an arena of its own, so the process may keep it once per thread: it stays at
// twice the longest standard-input line.
#include "stream/platform/memory.hpp"

#include <malloc.h>

#include "stream/platform/service.hpp"

namespace ombrafell_stream::memory {
namespace {
constexpr int kept_bytes = static_cast<int>(2 * service::max_line_bytes);
constexpr int mapped_from = 32 << 20;  // the largest size the allocator would choose on its own
}  // namespace

void keep_freed_memory() {
    mallopt(M_TRIM_THRESHOLD, kept_bytes);
    mallopt(M_MMAP_THRESHOLD, mapped_from);
}

}  // namespace ombrafell_stream::memory
