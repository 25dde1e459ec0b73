// Stands in for the configuration manager's device interface list and for CreateFileW,
// DeviceIoControl and CloseHandle on a driver device: the calls, and only the calls, that
// the gamepad driver client makes. The client's own rules (which path it opens, what it
// sends, how it reads the replies) stay with the client.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "stream/windows/guid.hpp"

namespace ombrafell_stream::windows::stand_in {

// A device HANDLE. Both 0 and invalid_handle_value mean that no device was opened.
using DeviceHandle = std::uintptr_t;
inline constexpr DeviceHandle invalid_handle_value = ~DeviceHandle{0};

// Configuration-manager results (CONFIGRET).
inline constexpr std::uint32_t CR_SUCCESS = 0x00;
inline constexpr std::uint32_t CR_FAILURE = 0x13;
inline constexpr std::uint32_t CR_BUFFER_SMALL = 0x1A;
// Only interfaces of devices that are present.
inline constexpr std::uint32_t CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0;

class DeviceIo {
public:
    virtual ~DeviceIo() = default;

    // CM_Get_Device_Interface_List_SizeW(&units, guid, no device instance, flags): the
    // length in UTF-16 units of the list that the next call fills, both NULs included.
    virtual std::uint32_t interface_list_size(std::uint32_t& units, const Guid& guid, std::uint32_t flags) = 0;
    // CM_Get_Device_Interface_ListW(guid, no device instance, buffer, flags): fills the buffer
    // with the NUL-ended paths of the interfaces and one more NUL after the last.
    virtual std::uint32_t interface_list(const Guid& guid, std::span<char16_t> buffer, std::uint32_t flags) = 0;
    // CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
    // no security attributes, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, no template): the handle,
    // or invalid_handle_value with the system error in `error`.
    virtual DeviceHandle create_file(std::u16string_view path, std::error_code& error) = 0;
    // DeviceIoControl(handle, code, input, output, &returned, no OVERLAPPED): false with the
    // system error in `error` when the request failed.
    virtual bool device_io_control(DeviceHandle handle, std::uint32_t code, std::span<const std::uint8_t> input,
                                   std::span<std::uint8_t> output, std::uint32_t& returned, std::error_code& error) = 0;
    // CloseHandle.
    virtual bool close_handle(DeviceHandle handle) = 0;
};

// A failure status that a driver completed a request with, as a system error.
std::error_code driver_status_error(std::uint32_t status);
const std::error_category& driver_status_category();

// This system's device access: the gamepad driver's interface is present while its driver
// host serves the socket that pad_socket::path() names (looked up at each listing).
std::shared_ptr<DeviceIo> system_device_io();
// The same for the socket at `path`; an empty path lists no device.
std::shared_ptr<DeviceIo> socket_device_io(std::string path);

}  // namespace ombrafell_stream::windows::stand_in
