// The result codes that the platform's COM-style calls return, shared by every stand-in.
#pragma once

#include <cstdint>

namespace ombrafell_stream::windows::stand_in {

using HRESULT = std::int32_t;

// Keeps the 32-bit pattern but reads it as signed, so any code with the top bit set, as every E_
// code below, becomes negative.
constexpr HRESULT hresult(std::uint32_t code) { return static_cast<HRESULT>(code); }
// Only the sign matters: S_OK and any other non-negative result count as success.
constexpr bool failed(HRESULT result) { return result < 0; }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOTIMPL = hresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hresult(0x80004002);
inline constexpr HRESULT E_POINTER = hresult(0x80004003);
inline constexpr HRESULT E_FAIL = hresult(0x80004005);
inline constexpr HRESULT E_ACCESSDENIED = hresult(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = hresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hresult(0x80070057);
inline constexpr HRESULT E_NOTFOUND = hresult(0x80070490);

}  // namespace ombrafell_stream::windows::stand_in
