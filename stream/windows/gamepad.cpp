#include "stream/windows/gamepad.hpp"

#include <algorithm>
#include <string>

namespace ombrafell_stream::windows::gamepad {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_i16(std::vector<std::uint8_t>& out, std::int16_t v) { put_u16(out, static_cast<std::uint16_t>(v)); }

std::uint16_t get_u16(std::span<const std::uint8_t> in, std::size_t at) {
    return static_cast<std::uint16_t>(in[at] | in[at + 1] << 8);
}
std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
           static_cast<std::uint32_t>(in[at + 2]) << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

bool valid(stand_in::DeviceHandle handle) { return handle != 0 && handle != stand_in::invalid_handle_value; }

// A system error as an engine error; a failure that came without one still reads as one.
Error system_error(std::error_code code) {
    if (!code) code = std::make_error_code(std::errc::io_error);
    return Error::from_code(code);
}

}  // namespace

std::string_view name(PadModel model) {
    switch (model) {
        case PadModel::XboxOneS: return "XboxOneS";
        case PadModel::XboxSeries: return "XboxSeries";
        case PadModel::DualShock4: return "DualShock4";
        case PadModel::DualSense: return "DualSense";
        case PadModel::SwitchPro: return "SwitchPro";
    }
    return "unknown";
}

std::vector<std::uint8_t> header(std::uint32_t len) {
    std::vector<std::uint8_t> out;
    out.reserve(len);
    put_u32(out, len);
    put_u16(out, protocol_version);
    put_u16(out, 0);
    return out;
}

std::vector<std::uint8_t> query_request() { return header(header_size); }

std::vector<std::uint8_t> create_request(std::uint32_t slot, std::uint16_t model) {
    auto out = header(create_request_size);
    put_u32(out, slot);
    put_u16(out, model);
    put_u16(out, 0);
    return out;
}

std::vector<std::uint8_t> slot_request(std::uint32_t slot) {
    auto out = header(slot_request_size);
    put_u32(out, slot);
    return out;
}

std::vector<std::uint8_t> state_request(std::uint32_t slot, const input::PadState& state) {
    auto out = header(state_record_size);
    put_u32(out, slot);
    put_u32(out, state.buttons);
    put_i16(out, state.lx);
    put_i16(out, state.ly);
    put_i16(out, state.rx);
    put_i16(out, state.ry);
    out.push_back(state.lt);
    out.push_back(state.rt);
    put_u16(out, 0);
    return out;
}

std::optional<Rumble> rumble_of(std::span<const std::uint8_t> record) {
    if (record.size() < output_payload_offset + 4) return std::nullopt;
    switch (static_cast<PadOutputKind>(get_u16(record, output_kind_offset))) {
        case PadOutputKind::motors:
        case PadOutputKind::effect_mix:
        case PadOutputKind::xbox_actuators:
        case PadOutputKind::output_state:
            return Rumble{get_u16(record, output_payload_offset), get_u16(record, output_payload_offset + 2)};
        default: return std::nullopt;
    }
}

Result<Driver> Driver::open() { return open(stand_in::system_device_io()); }

Result<Driver> Driver::open(std::shared_ptr<stand_in::DeviceIo> devices) {
    const auto flags = stand_in::CM_GET_DEVICE_INTERFACE_LIST_PRESENT;
    std::uint32_t units = 0;
    if (devices->interface_list_size(units, PadInterfaceGuid, flags) != stand_in::CR_SUCCESS) {
        return Error(not_installed_message);
    }
    std::vector<char16_t> list(std::max<std::uint32_t>(units, 1), u'\0');
    if (devices->interface_list(PadInterfaceGuid, list, flags) != stand_in::CR_SUCCESS) {
        return Error(not_installed_message);
    }
    auto end = std::find(list.begin(), list.end(), u'\0');
    if (end == list.begin() || end == list.end()) return Error(not_installed_message);
    std::u16string path(list.begin(), end);

    std::error_code error;
    auto handle = devices->create_file(path, error);
    if (!valid(handle)) return system_error(error).context(opening_context);

    Driver driver(std::move(devices), handle, 0);
    auto request = query_request();
    std::vector<std::uint8_t> reply(query_reply_size, 0);
    std::uint32_t returned = 0;
    if (!driver.devices_->device_io_control(handle, IOCTL_PAD_QUERY, request, reply, returned, error)) {
        return system_error(error).context(refused_context);  // the driver's destructor closes the handle
    }
    auto lowest = get_u16(reply, query_lowest_offset);
    auto highest = get_u16(reply, query_highest_offset);
    if (lowest > protocol_version || highest < protocol_version) {
        return Error("the virtual gamepad driver speaks protocol " + std::to_string(lowest) + "-" +
                     std::to_string(highest) + ", not 2");
    }
    driver.models_ = get_u32(reply, query_models_offset);
    return driver;
}

Driver::Driver(Driver&& other) noexcept
    : devices_(std::move(other.devices_)), handle_(std::exchange(other.handle_, 0)), models_(other.models_) {}

Driver& Driver::operator=(Driver&& other) noexcept {
    if (this != &other) {
        close();
        devices_ = std::move(other.devices_);
        handle_ = std::exchange(other.handle_, 0);
        models_ = other.models_;
    }
    return *this;
}

Driver::~Driver() { close(); }

void Driver::close() {
    if (devices_ && valid(handle_)) (void)devices_->close_handle(handle_);
    handle_ = 0;
}

Status Driver::send(std::uint32_t code, const std::vector<std::uint8_t>& request) {
    std::uint32_t returned = 0;
    std::error_code error;
    if (!devices_->device_io_control(handle_, code, request, {}, returned, error)) {
        return system_error(error).context(refused_context);
    }
    return {};
}

Status Driver::create(std::uint32_t slot, std::uint16_t model) {
    return send(IOCTL_PAD_CREATE, create_request(slot, model));
}

Status Driver::submit(std::uint32_t slot, const input::PadState& state) {
    return send(IOCTL_PAD_SUBMIT, state_request(slot, state));
}

Status Driver::destroy(std::uint32_t slot) { return send(IOCTL_PAD_DESTROY, slot_request(slot)); }

std::optional<Rumble> Driver::poll_rumble(std::uint32_t slot) {
    auto request = slot_request(slot);
    std::vector<std::uint8_t> reply(output_record_size, 0);
    std::uint32_t returned = 0;
    std::error_code error;
    if (!devices_->device_io_control(handle_, IOCTL_PAD_POLL_OUTPUT, request, reply, returned, error)) {
        return std::nullopt;
    }
    return rumble_of(reply);
}

}  // namespace ombrafell_stream::windows::gamepad
