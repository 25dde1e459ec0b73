// The driver's narrow view of the platform's driver frameworks: the driver and device
// objects it makes with their callbacks (hardware prepare and release, file objects, the
// device-control queue), the device's local I/O target, its periodic timer, the virtual HID
// device calls (create, start, delete, submit an input report, complete an operation) and
// the callbacks through which the HID framework asks it for reports. Everything the driver
// decides stays outside this seam; an implementation only carries calls across it (the
// recording one in driver/recording/recording_framework.hpp, the Linux one of the driver host).
#pragma once

#include <cstdint>
#include <memory>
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
using IoTarget = std::uintptr_t;

class Framework;

// A device's context: made by the driver, owned by the framework's device object from
// its creation on.
class DeviceObject {
public:
    virtual ~DeviceObject() = default;
};

// The local I/O target's context: made by the driver, owned by the framework's target
// object from its creation on.
class TargetObject {
public:
    virtual ~TargetObject() = default;
};

// DriverEntry's driver object: the callback that adds a device when one appears, and the
// tag of the driver's pool allocations.
struct DriverConfig {
    NtStatus (*device_add)(Framework& framework) = nullptr;
    std::uint32_t pool_tag = 0;
};

// One buffered device-control request as the queue hands it over. The file object is 0
// when the request came without one; a buffer of length 0 is absent.
struct IoRequest {
    FileObject file = 0;
    std::uint32_t code = 0;
    std::span<const std::uint8_t> input;
    std::span<std::uint8_t> output;
};

// How a request is completed: its status and the number of output bytes it returns.
struct IoCompletion {
    NtStatus status = STATUS_SUCCESS;
    std::uint32_t information = 0;
    bool operator==(const IoCompletion&) const = default;
};

// The input buffer of a request, at least `minimum` bytes long; shorter or absent, the
// framework's STATUS_BUFFER_TOO_SMALL.
inline NtStatus retrieve_input_buffer(const IoRequest& request, std::uint32_t minimum,
                                      std::span<const std::uint8_t>& buffer) {
    if (request.input.data() == nullptr || request.input.size() < minimum || request.input.empty()) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    buffer = request.input;
    return STATUS_SUCCESS;
}

// The device object's configuration: a filter device whose file objects and hardware call
// back into the driver with `context`, the device object's context (a DeviceObject*).
struct DeviceConfig {
    bool filter = false;
    NtStatus (*file_create)(void* context, FileObject file) = nullptr;
    void (*file_close)(void* context, FileObject file) = nullptr;
    NtStatus (*prepare_hardware)(void* context) = nullptr;
    NtStatus (*release_hardware)(void* context) = nullptr;
};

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
    // Read requests: fill the packet's buffer, set its length to the report's own length
    // when answering, then complete the operation.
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

    // The driver object; its device-add callback runs for each device the framework adds.
    virtual NtStatus driver_create(const DriverConfig& config) = 0;
    // The device object with its context, which the framework owns from now on, failed or not.
    virtual NtStatus device_create(const DeviceConfig& config, std::unique_ptr<DeviceObject> context) = 0;
    // The device's periodic timer (not serialised) that runs `function(context)`.
    virtual NtStatus timer_create(std::uint32_t period_ms, void (*function)(void* context), void* context) = 0;
    // A wait lock of the device; the driver holds its locks itself, the framework only
    // accounts for them.
    virtual NtStatus wait_lock_create() = 0;
    // The device's local I/O target with its context, which the framework owns from now on,
    // failed or not; the target's cleanup calls `cleanup(context)` with that context.
    virtual NtStatus io_target_create(void (*cleanup)(void* context), std::unique_ptr<TargetObject> context,
                                      IoTarget& target) = 0;
    // Opens the local target by file; its file handle is then the HID framework's, or none.
    virtual NtStatus io_target_open(IoTarget target) = 0;
    virtual FileHandle io_target_file_handle(IoTarget target) = 0;
    virtual void io_target_close(IoTarget target) = 0;
    // Registers the device interface of the class, without a reference string.
    virtual NtStatus device_interface_create(const Guid& interface_class) = 0;
    // The default queue: sequential, power-managed, device controls only.
    virtual NtStatus queue_create(IoCompletion (*device_control)(void* context, const IoRequest& request),
                                  void* context) = 0;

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
