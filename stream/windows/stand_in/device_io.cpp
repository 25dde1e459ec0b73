#include "stream/windows/stand_in/device_io.hpp"

namespace ombrafell_stream::windows::stand_in {
namespace {

class NoDevices final : public DeviceIo {
public:
    std::uint32_t interface_list_size(std::uint32_t& units, const Guid&, std::uint32_t) override {
        units = 1;  // an empty list is its closing NUL alone
        return CR_SUCCESS;
    }
    std::uint32_t interface_list(const Guid&, std::span<char16_t> buffer, std::uint32_t) override {
        if (buffer.empty()) return CR_BUFFER_SMALL;
        buffer[0] = u'\0';
        return CR_SUCCESS;
    }
    DeviceHandle create_file(std::u16string_view, std::error_code& error) override {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return invalid_handle_value;
    }
    bool device_io_control(DeviceHandle, std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                           std::uint32_t& returned, std::error_code& error) override {
        returned = 0;
        error = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    bool close_handle(DeviceHandle) override { return false; }
};

}  // namespace

std::shared_ptr<DeviceIo> system_device_io() {
    static const auto devices = std::make_shared<NoDevices>();
    return devices;
}

}  // namespace ombrafell_stream::windows::stand_in
