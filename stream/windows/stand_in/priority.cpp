#include "stream/windows/stand_in/priority.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace ombrafell_stream::windows::stand_in {

NTSTATUS d3dkmt_set_process_scheduling_priority_class(std::uint32_t) { return STATUS_NOT_SUPPORTED; }

HRESULT set_gpu_thread_priority(int) { return E_NOTIMPL; }

bool set_priority_class(std::uint32_t priority_class) {
    if (priority_class != HIGH_PRIORITY_CLASS) return false;
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, 0);
    if (now == -1 && errno != 0) return false;
    if (now <= high_priority_nice) return true;  // already at least as high
    return setpriority(PRIO_PROCESS, 0, high_priority_nice) == 0;
}

}  // namespace ombrafell_stream::windows::stand_in
