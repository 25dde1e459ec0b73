// A framework that records every call the driver makes across the seam, lets a test play
// the HID framework's side (ask for the next report, read and write reports and features)
// through the callbacks each device was created with, plays the driver framework's side
// (add the device, prepare and release its hardware, open and close files, send device
// controls), and can be told how its calls end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/framework.hpp"

namespace ombrafell_driver::framework {

class RecordingFramework final : public Framework {
public:
    enum class CallKind {
        create,
        start,
        remove,
        submit,
        complete,
        timer_start,
        timer_stop,
        driver_create,
        device_create,
        timer_create,
        lock_create,
        target_create,
        target_open,
        target_close,
        interface_create,
        queue_create,
    };

    struct Call {
        CallKind kind{};
        VhfHandle device = 0;          // create (the new handle), start, remove, submit
        std::vector<std::uint8_t> bytes;  // submit: the report
        std::uint8_t report_id = 0;    // submit
        NtStatus status = 0;           // complete: the status; others: what the call returned
        // timer_start: due ms; remove, timer_stop: 1 with wait; timer_create: the period;
        // driver_create: the pool tag; device_create: 1 for a filter; interface_create: the
        // class's first field; target_*: the target
        std::uint32_t value = 0;
        bool operator==(const Call&) const = default;
    };

    // A virtual device as it was created, with copies of what its config pointed to.
    struct Device {
        VhfConfig config;  // its views point into the copies below
        std::vector<std::uint8_t> descriptor;
        std::u16string instance_id;
        std::u16string hardware_ids;
        bool started = false;
        bool removed = false;
    };

    // The end of an operation a test started.
    struct Answer {
        bool registered = false;  // the device has the callback
        bool completed = false;
        NtStatus status = 0;
        // Read operations: the buffer after completion, up to the length the callback left
        // in the packet.
        std::vector<std::uint8_t> bytes;
    };

    // How the next calls end: create, start and submit return these until changed.
    void set_create_status(NtStatus status);
    void set_start_status(NtStatus status);
    void set_submit_status(NtStatus status);
    // Calls of the driver framework's kinds (driver_create to queue_create) fail with the
    // status until changed.
    void fail(CallKind kind, NtStatus status);
    // The file handle an opened I/O target gives; 0 for none.
    void set_target_file_handle(FileHandle handle);
    // Runs once, inside the next report submit, before the report is read.
    void on_next_submit(std::function<void()> action);

    std::vector<Call> calls() const;
    // Calls of one kind only.
    std::vector<Call> calls(CallKind kind) const;
    void clear_calls();
    std::optional<Device> device(VhfHandle handle) const;
    bool timer_running() const;

    // The driver framework's side, each on the caller's thread. The device is added through
    // the driver object's callback; the others need it added.
    NtStatus add_device();
    DeviceObject* device_context() const;
    NtStatus prepare_hardware();
    NtStatus release_hardware();
    void target_cleanup();
    NtStatus file_create(FileObject file);
    void file_close(FileObject file);
    IoCompletion device_control(FileObject file, std::uint32_t code, std::span<const std::uint8_t> input,
                                std::span<std::uint8_t> output);
    void run_timer();

    // The HID framework's side. Each runs the device's callback on the caller's thread.
    void ready(VhfHandle device);
    Answer get_input_report(VhfHandle device, std::uint8_t report_id, std::uint32_t buffer_length);
    Answer get_feature(VhfHandle device, std::uint8_t report_id, std::uint32_t buffer_length);
    Answer write_report(VhfHandle device, std::uint8_t report_id, std::vector<std::uint8_t> report);
    Answer set_feature(VhfHandle device, std::uint8_t report_id, std::vector<std::uint8_t> report);

    NtStatus vhf_create(const VhfConfig& config, VhfHandle& device) override;
    NtStatus vhf_start(VhfHandle device) override;
    void vhf_delete(VhfHandle device, bool wait) override;
    NtStatus vhf_read_report_submit(VhfHandle device, const TransferPacket& packet) override;
    NtStatus vhf_async_operation_complete(OperationHandle operation, NtStatus status) override;
    void timer_start(std::uint32_t due_ms) override;
    void timer_stop(bool wait) override;
    NtStatus driver_create(const DriverConfig& config) override;
    NtStatus device_create(const DeviceConfig& config, std::unique_ptr<DeviceObject> context) override;
    NtStatus timer_create(std::uint32_t period_ms, void (*function)(void* context), void* context) override;
    NtStatus wait_lock_create() override;
    NtStatus io_target_create(void (*cleanup)(void* context), std::unique_ptr<TargetObject> context,
                              IoTarget& target) override;
    NtStatus io_target_open(IoTarget target) override;
    FileHandle io_target_file_handle(IoTarget target) override;
    void io_target_close(IoTarget target) override;
    NtStatus device_interface_create(const Guid& interface_class) override;
    NtStatus queue_create(IoCompletion (*device_control)(void* context, const IoRequest& request),
                          void* context) override;

private:
    // Records the call and returns how it ends: success unless told to fail.
    NtStatus framework_call(CallKind kind, std::uint32_t value);

    using ReadCallback = void (*)(void* context, OperationHandle operation, TransferPacket* packet);
    using WriteCallback = void (*)(void* context, OperationHandle operation, const TransferPacket* packet);
    // One read or write operation through the device's callback, when it has one.
    Answer read(VhfHandle device, std::uint8_t report_id, std::uint32_t buffer_length,
                ReadCallback VhfCallbacks::*callback);
    Answer write(VhfHandle device, std::uint8_t report_id, std::vector<std::uint8_t> report,
                 WriteCallback VhfCallbacks::*callback);

    OperationHandle begin_operation();
    Answer end_operation(OperationHandle operation, bool registered, const std::vector<std::uint8_t>* buffer);
    // The callbacks and context of a live device.
    std::optional<VhfConfig> live_config(VhfHandle device) const;

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<VhfHandle, Device> devices_;
    std::map<OperationHandle, std::optional<NtStatus>> operations_;
    VhfHandle next_device_ = 1;
    OperationHandle next_operation_ = 1;
    NtStatus create_status_ = STATUS_SUCCESS;
    NtStatus start_status_ = STATUS_SUCCESS;
    NtStatus submit_status_ = STATUS_SUCCESS;
    bool timer_running_ = false;
    std::map<CallKind, NtStatus> failures_;
    FileHandle target_file_handle_ = 0x7F11E;
    std::function<void()> on_next_submit_;

    // The driver framework's objects as the driver made them.
    DriverConfig driver_{};
    DeviceConfig device_config_{};
    std::unique_ptr<DeviceObject> device_;
    void (*timer_function_)(void*) = nullptr;
    void* timer_context_ = nullptr;
    void (*target_cleanup_)(void*) = nullptr;
    std::unique_ptr<TargetObject> target_context_;
    IoCompletion (*device_control_)(void*, const IoRequest&) = nullptr;
    void* queue_context_ = nullptr;
    IoTarget next_target_ = 0x70;
};

// "VhfCreate -> 1", "VhfReadReportSubmit 1 id=01 01 00 80 ...", for failure messages.
std::string describe(const RecordingFramework::Call& call);

}  // namespace ombrafell_driver::framework
