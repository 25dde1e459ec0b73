// An in-process stand-in for the virtual gamepad driver behind the device seam. It reads
// the client's request bytes with its own decoder, at the offsets the driver interface
// defines, keeps pads per slot as the driver would, and can be told to fail any request.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "stream/windows/stand_in/device_io.hpp"

namespace ombrafell_test {

class PadDriverDouble final : public ombrafell_stream::windows::stand_in::DeviceIo {
public:
    using Handle = ombrafell_stream::windows::stand_in::DeviceHandle;

    struct State {
        std::uint32_t buttons = 0;
        std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;
        std::uint8_t lt = 0, rt = 0;
        bool operator==(const State&) const = default;
    };
    struct Pad {
        Handle owner = 0;
        std::uint16_t model = 0;
        std::vector<State> states;  // every state submitted, oldest first
    };
    struct Request {
        Handle handle = 0;
        std::uint32_t code = 0;
        std::vector<std::uint8_t> input;
        std::size_t output_size = 0;
    };

    // The script. Present device paths, in list order; none means not installed.
    void set_devices(std::vector<std::u16string> paths);
    void set_list_results(std::uint32_t size_result, std::uint32_t list_result);
    // The list fills its whole buffer without a closing NUL.
    void set_unterminated_list(bool on);
    void set_open_error(std::optional<std::error_code> error);
    void set_query_reply(std::uint16_t lowest, std::uint16_t highest, std::uint32_t models);
    // Every request with this code fails with `error` until cleared.
    void fail(std::uint32_t code, std::error_code error = std::make_error_code(std::errc::operation_not_permitted));
    void clear_failures();
    // Output records that the next polls of the slot return, one per poll.
    void push_output(std::uint32_t slot, std::uint16_t kind, std::vector<std::uint8_t> payload);

    // What happened.
    std::vector<Request> requests() const;
    std::size_t request_count(std::uint32_t code) const;
    std::vector<std::u16string> opened_paths() const;
    std::size_t open_handles() const;
    std::size_t list_calls() const;
    std::map<std::uint32_t, Pad> pads() const;

    // The seam.
    std::uint32_t interface_list_size(std::uint32_t& units, const ombrafell_stream::windows::Guid& guid,
                                      std::uint32_t flags) override;
    std::uint32_t interface_list(const ombrafell_stream::windows::Guid& guid, std::span<char16_t> buffer,
                                 std::uint32_t flags) override;
    Handle create_file(std::u16string_view path, std::error_code& error) override;
    bool device_io_control(Handle handle, std::uint32_t code, std::span<const std::uint8_t> input,
                           std::span<std::uint8_t> output, std::uint32_t& returned, std::error_code& error) override;
    bool close_handle(Handle handle) override;

private:
    std::optional<std::error_code> serve(Handle handle, std::uint32_t code, std::span<const std::uint8_t> in,
                                         std::span<std::uint8_t> out, std::uint32_t& returned);
    std::vector<char16_t> list_units() const;

    mutable std::mutex mutex_;
    std::vector<std::u16string> devices_;
    std::uint32_t size_result_ = 0, list_result_ = 0;
    bool unterminated_ = false;
    std::optional<std::error_code> open_error_;
    std::uint16_t lowest_ = 2, highest_ = 2;
    std::uint32_t models_ = 0x7C;
    std::map<std::uint32_t, std::error_code> failures_;
    std::map<std::uint32_t, std::deque<std::array<std::uint8_t, 48>>> outputs_;

    std::vector<Request> requests_;
    std::vector<std::u16string> opened_;
    std::vector<Handle> open_;
    Handle next_handle_ = 0x100;
    std::size_t list_calls_ = 0;
    std::map<std::uint32_t, Pad> pads_;
};

}  // namespace ombrafell_test
