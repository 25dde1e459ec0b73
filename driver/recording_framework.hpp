// A framework that records every call the driver makes across the seam, lets a test play
// the HID framework's side (ask for the next report, read and write reports and features)
// through the callbacks each device was created with, and can be told how its calls end.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/framework.hpp"

namespace ombrafell_driver::framework {

class RecordingFramework final : public Framework {
public:
    enum class CallKind { create, start, remove, submit, complete, timer_start, timer_stop };

    struct Call {
        CallKind kind{};
        VhfHandle device = 0;          // create (the new handle), start, remove, submit
        std::vector<std::uint8_t> bytes;  // submit: the report
        std::uint8_t report_id = 0;    // submit
        NtStatus status = 0;           // complete: the status; others: what the call returned
        std::uint32_t value = 0;       // timer_start: due ms; remove, timer_stop: 1 with wait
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
        std::vector<std::uint8_t> bytes;  // read operations: the buffer after completion
    };

    // How the next calls end: create, start and submit return these until changed.
    void set_create_status(NtStatus status);
    void set_start_status(NtStatus status);
    void set_submit_status(NtStatus status);

    std::vector<Call> calls() const;
    // Calls of one kind only.
    std::vector<Call> calls(CallKind kind) const;
    void clear_calls();
    std::optional<Device> device(VhfHandle handle) const;
    bool timer_running() const;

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

private:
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
};

// "VhfCreate -> 1", "VhfReadReportSubmit 1 id=01 01 00 80 ...", for failure messages.
std::string describe(const RecordingFramework::Call& call);

}  // namespace ombrafell_driver::framework
