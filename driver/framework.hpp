// The driver's narrow view of the platform's driver frameworks: the virtual HID device
// calls it makes (create, start, delete, submit an input report, complete an operation),
// the callbacks through which the HID framework asks it for reports, and the device's
// periodic timer. Everything the driver decides stays outside this seam; an implementation
// only carries calls across it (the recording one in driver/recording_framework.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "driver/status.hpp"
#include "stream/windows/guid.hpp"

namespace ombrafell_driver::framework {

using ombrafell_stream::windows::Guid;

// Opaque handles the framework hands out; 0 is none.
using VhfHandle = std::uintptr_t;
using OperationHandle = std::uintptr_t;
using FileObject = std::uintptr_t;
using FileHandle = std::uintptr_t;

// A HID transfer: the report buffer, its length and the report ID it is for.
struct TransferPacket {
    std::uint8_t* buffer = nullptr;
    std::uint32_t length = 0;
    std::uint8_t report_id = 0;
};

// The callbacks a virtual HID device is created with; `context` is the config's client
// context. A null entry is not registered.
struct VhfCallbacks {
    // The framework can take the next input report.
    void (*ready_for_next_read_report)(void* context) = nullptr;
    // Read requests: fill the packet's buffer, then complete the operation.
    void (*get_input_report)(void* context, OperationHandle operation, TransferPacket* packet) = nullptr;
    void (*get_feature)(void* context, OperationHandle operation, TransferPacket* packet) = nullptr;
    // Write requests from a program: read the packet, then complete the operation.
    void (*write_report)(void* context, OperationHandle operation, const TransferPacket* packet) = nullptr;
    void (*set_feature)(void* context, OperationHandle operation, const TransferPacket* packet) = nullptr;
    // The device is gone.
    void (*cleanup)(void* context) = nullptr;
};

struct VhfConfig {
    void* client_context = nullptr;
    FileHandle file_handle = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t version = 0;
    Guid container_id{};
    // With its terminating zero.
    std::u16string_view instance_id;
    std::span<const std::uint8_t> report_descriptor;
    // Zero-terminated strings ended by one more zero; empty when the device has none.
    std::u16string_view hardware_ids;
    VhfCallbacks callbacks;
};

class Framework {
public:
    virtual ~Framework() = default;

    // A virtual HID device made from the config, not yet started.
    virtual NtStatus vhf_create(const VhfConfig& config, VhfHandle& device) = 0;
    virtual NtStatus vhf_start(VhfHandle device) = 0;
    // Deletes the device; with `wait`, returns once its callbacks have all returned.
    virtual void vhf_delete(VhfHandle device, bool wait) = 0;
    // Hands one input report to the device; the framework copies it before returning.
    virtual NtStatus vhf_read_report_submit(VhfHandle device, const TransferPacket& packet) = 0;
    // Ends a read or write operation that a callback was given.
    virtual NtStatus vhf_async_operation_complete(OperationHandle operation, NtStatus status) = 0;

    // The device's periodic timer, whose function the driver's timer step is. Start puts
    // the next run `due_ms` from now; stop with `wait` returns after a running step ends.
    virtual void timer_start(std::uint32_t due_ms) = 0;
    virtual void timer_stop(bool wait) = 0;
};

}  // namespace ombrafell_driver::framework
