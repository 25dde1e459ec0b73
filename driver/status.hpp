// The status codes the driver completes requests and framework operations with. Values
// are those of the platform's NTSTATUS; anything below zero is a failure.
#pragma once

#include <cstdint>

namespace ombrafell_driver {

using NtStatus = std::int32_t;

constexpr NtStatus status(std::uint32_t value) { return static_cast<NtStatus>(value); }
constexpr bool succeeded(NtStatus s) { return s >= 0; }

inline constexpr NtStatus STATUS_SUCCESS = 0;
inline constexpr NtStatus STATUS_NO_MORE_ENTRIES = status(0x8000001A);
inline constexpr NtStatus STATUS_DEVICE_BUSY = status(0x80000011);
inline constexpr NtStatus STATUS_INVALID_HANDLE = status(0xC0000008);
inline constexpr NtStatus STATUS_INVALID_PARAMETER = status(0xC000000D);
inline constexpr NtStatus STATUS_INVALID_DEVICE_REQUEST = status(0xC0000010);
inline constexpr NtStatus STATUS_ACCESS_DENIED = status(0xC0000022);
inline constexpr NtStatus STATUS_BUFFER_TOO_SMALL = status(0xC0000023);
inline constexpr NtStatus STATUS_DEVICE_NOT_READY = status(0xC00000A3);
inline constexpr NtStatus STATUS_NOT_SUPPORTED = status(0xC00000BB);
inline constexpr NtStatus STATUS_CANCELLED = status(0xC0000120);
inline constexpr NtStatus STATUS_INVALID_BUFFER_SIZE = status(0xC0000206);
inline constexpr NtStatus STATUS_NOT_FOUND = status(0xC0000225);

}  // namespace ombrafell_driver
