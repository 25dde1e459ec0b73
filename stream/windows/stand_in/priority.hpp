// Stands in for the calls that raise the engine's priorities while it streams:
// D3DKMTSetProcessSchedulingPriorityClass, IDXGIDevice::SetGPUThreadPriority and
// SetPriorityClass.
//
// This system has no GPU scheduling classes and no GPU thread priorities, so those two always
// fail. The processor priority is the calling thread's nice value, lowered to that of a
// high-priority class where the system allows it (a process with the right to do so).
#pragma once

#include <cstdint>

#include "stream/windows/stand_in/hresult.hpp"

namespace ombrafell_stream::windows::stand_in {

using NTSTATUS = std::int32_t;
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);

inline constexpr std::uint32_t D3DKMT_SCHEDULINGPRIORITYCLASS_HIGH = 4;
inline constexpr std::uint32_t HIGH_PRIORITY_CLASS = 0x80;

// The nice value that stands for the high priority class.
inline constexpr int high_priority_nice = -10;

NTSTATUS d3dkmt_set_process_scheduling_priority_class(std::uint32_t priority_class);
// QueryInterface for IDXGIDevice and SetGPUThreadPriority on the capture device.
HRESULT set_gpu_thread_priority(int priority);
// SetPriorityClass on the current process: true on success.
bool set_priority_class(std::uint32_t priority_class);

}  // namespace ombrafell_stream::windows::stand_in
