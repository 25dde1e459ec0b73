/*
 * Records each Vhf and timer call the driver makes in calls_ and plays the HID framework's side
 * against the devices it created, with every piece of shared state guarded by mutex_. The
 * set_*_status methods choose what later create, start and submit calls return. A HID-side call
 * takes a copy of a live device's config, opens an operation, runs the driver's callback with the
 * lock released, then reads whether the driver completed that operation during the callback.
 * describe turns one recorded call into a line of text.
 */
#include "driver/recording_framework.hpp"

#include <cstdio>

namespace ombrafell_driver::framework {

// Each setter takes the lock because vhf_create, vhf_start and vhf_read_report_submit read these
// fields under the same lock, possibly from another thread.
void RecordingFramework::set_create_status(NtStatus status) {
    std::lock_guard lock(mutex_);
    create_status_ = status;
}
void RecordingFramework::set_start_status(NtStatus status) {
    std::lock_guard lock(mutex_);
    start_status_ = status;
}
void RecordingFramework::set_submit_status(NtStatus status) {
    std::lock_guard lock(mutex_);
    submit_status_ = status;
}

std::vector<RecordingFramework::Call> RecordingFramework::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Keeps the recorded order; each Call is copied, so later recording leaves the result unchanged.
std::vector<RecordingFramework::Call> RecordingFramework::calls(CallKind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& call : calls_) {
        if (call.kind == kind) out.push_back(call);
    }
    return out;
}

void RecordingFramework::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Returns a copy taken under the lock, so it does not change with later start or delete calls.
std::optional<RecordingFramework::Device> RecordingFramework::device(VhfHandle handle) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(handle);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

bool RecordingFramework::timer_running() const {
    std::lock_guard lock(mutex_);
    return timer_running_;
}

// Returns a copy so callers can run callbacks after the lock is released. A callback may call
// vhf_read_report_submit or vhf_async_operation_complete, which lock mutex_ again, and std::mutex
// is not recursive. Removed devices give nullopt, which makes every HID-side call report
// registered false.
std::optional<VhfConfig> RecordingFramework::live_config(VhfHandle handle) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(handle);
    if (it == devices_.end() || it->second.removed) return std::nullopt;
    return it->second.config;
}

// Does nothing for an unknown or removed device, or when the driver left this callback null.
void RecordingFramework::ready(VhfHandle handle) {
    auto config = live_config(handle);
    if (config && config->callbacks.ready_for_next_read_report) {
        config->callbacks.ready_for_next_read_report(config->client_context);
    }
}

// nullopt marks a started operation that is not yet completed. Handles count up from 1 and are
// never reused.
OperationHandle RecordingFramework::begin_operation() {
    std::lock_guard lock(mutex_);
    OperationHandle operation = next_operation_++;
    operations_[operation] = std::nullopt;
    return operation;
}

// Reports completed only if the driver completed this operation before the callback returned.
// Erasing the entry makes any later completion of the same handle return STATUS_INVALID_PARAMETER.
RecordingFramework::Answer RecordingFramework::end_operation(OperationHandle operation, bool registered,
                                                             const std::vector<std::uint8_t>* buffer) {
    std::lock_guard lock(mutex_);
    Answer answer;
    answer.registered = registered;
    auto it = operations_.find(operation);
    if (it != operations_.end() && it->second) {
        answer.completed = true;
        answer.status = *it->second;
    }
    operations_.erase(operation);
    // The whole buffer is copied, whatever the driver wrote. With a length of 4 and a callback
    // that writes 2 bytes, the answer holds those 2 bytes, then EE EE.
    if (buffer != nullptr) answer.bytes = *buffer;
    return answer;
}

RecordingFramework::Answer RecordingFramework::get_input_report(VhfHandle handle, std::uint8_t report_id,
                                                                std::uint32_t buffer_length) {
    auto config = live_config(handle);
    // The 0xEE fill lets a test see which bytes the callback did not write.
    std::vector<std::uint8_t> buffer(buffer_length, 0xEE);
    // Begun before the callback so the handle already exists if the driver completes it from
    // inside the callback.
    const OperationHandle operation = begin_operation();
    const bool registered = config && config->callbacks.get_input_report;
    if (registered) {
        TransferPacket packet{buffer.data(), buffer_length, report_id};
        config->callbacks.get_input_report(config->client_context, operation, &packet);
    }
    return end_operation(operation, registered, &buffer);
}

RecordingFramework::Answer RecordingFramework::get_feature(VhfHandle handle, std::uint8_t report_id,
                                                           std::uint32_t buffer_length) {
    auto config = live_config(handle);
    std::vector<std::uint8_t> buffer(buffer_length, 0xEE);
    const OperationHandle operation = begin_operation();
    const bool registered = config && config->callbacks.get_feature;
    if (registered) {
        TransferPacket packet{buffer.data(), buffer_length, report_id};
        config->callbacks.get_feature(config->client_context, operation, &packet);
    }
    return end_operation(operation, registered, &buffer);
}

RecordingFramework::Answer RecordingFramework::write_report(VhfHandle handle, std::uint8_t report_id,
                                                            std::vector<std::uint8_t> report) {
    auto config = live_config(handle);
    const OperationHandle operation = begin_operation();
    const bool registered = config && config->callbacks.write_report;
    if (registered) {
        // The report arrives by value, so the packet points at this function's own copy, which
        // lives until the call ends.
        TransferPacket packet{report.data(), static_cast<std::uint32_t>(report.size()), report_id};
        config->callbacks.write_report(config->client_context, operation, &packet);
    }
    return end_operation(operation, registered, nullptr);
}

RecordingFramework::Answer RecordingFramework::set_feature(VhfHandle handle, std::uint8_t report_id,
                                                           std::vector<std::uint8_t> report) {
    auto config = live_config(handle);
    const OperationHandle operation = begin_operation();
    const bool registered = config && config->callbacks.set_feature;
    if (registered) {
        TransferPacket packet{report.data(), static_cast<std::uint32_t>(report.size()), report_id};
        config->callbacks.set_feature(config->client_context, operation, &packet);
    }
    return end_operation(operation, registered, nullptr);
}

// On a chosen failure, the call is recorded with device 0, handle is left untouched and no device
// is made.
NtStatus RecordingFramework::vhf_create(const VhfConfig& config, VhfHandle& handle) {
    std::lock_guard lock(mutex_);
    if (!succeeded(create_status_)) {
        calls_.push_back({CallKind::create, 0, {}, 0, create_status_, 0});
        return create_status_;
    }
    handle = next_device_++;
    Device& device = devices_[handle];
    device.descriptor.assign(config.report_descriptor.begin(), config.report_descriptor.end());
    device.instance_id = config.instance_id;
    device.hardware_ids = config.hardware_ids;
    // Copying the config alone would leave its views pointing into the caller's storage. The next
    // three lines repoint them at this Device's copies, which stay in place because std::map never
    // moves its elements.
    device.config = config;
    device.config.report_descriptor = device.descriptor;
    device.config.instance_id = device.instance_id;
    device.config.hardware_ids = device.hardware_ids;
    calls_.push_back({CallKind::create, handle, {}, 0, STATUS_SUCCESS, 0});
    return STATUS_SUCCESS;
}

// Recorded even when it fails, with the status it returns. started is set only on success and only
// for a known handle.
NtStatus RecordingFramework::vhf_start(VhfHandle handle) {
    std::lock_guard lock(mutex_);
    calls_.push_back({CallKind::start, handle, {}, 0, start_status_, 0});
    if (succeeded(start_status_)) {
        if (auto it = devices_.find(handle); it != devices_.end()) it->second.started = true;
    }
    return start_status_;
}

// The entry is kept and only marked removed, so device() still shows it while live_config hides
// it.
void RecordingFramework::vhf_delete(VhfHandle handle, bool wait) {
    std::lock_guard lock(mutex_);
    calls_.push_back({CallKind::remove, handle, {}, 0, STATUS_SUCCESS, wait ? 1u : 0u});
    if (auto it = devices_.find(handle); it != devices_.end()) it->second.removed = true;
}

NtStatus RecordingFramework::vhf_read_report_submit(VhfHandle handle, const TransferPacket& packet) {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> bytes;
    // Copies packet.length bytes; a length of 3 records 3 bytes. A null buffer records no bytes.
    if (packet.buffer != nullptr) bytes.assign(packet.buffer, packet.buffer + packet.length);
    calls_.push_back({CallKind::submit, handle, std::move(bytes), packet.report_id, submit_status_, 0});
    return submit_status_;
}

NtStatus RecordingFramework::vhf_async_operation_complete(OperationHandle operation, NtStatus status) {
    std::lock_guard lock(mutex_);
    // Recorded before the check, so rejected completions also appear in calls().
    calls_.push_back({CallKind::complete, 0, {}, 0, status, 0});
    auto it = operations_.find(operation);
    // A second completion is rejected and the first status stays.
    if (it == operations_.end() || it->second) return STATUS_INVALID_PARAMETER;  // unknown or completed twice
    it->second = status;
    return STATUS_SUCCESS;
}

// Only flags the timer as running; nothing is scheduled or run here.
void RecordingFramework::timer_start(std::uint32_t due_ms) {
    std::lock_guard lock(mutex_);
    calls_.push_back({CallKind::timer_start, 0, {}, 0, STATUS_SUCCESS, due_ms});
    timer_running_ = true;
}

void RecordingFramework::timer_stop(bool wait) {
    std::lock_guard lock(mutex_);
    calls_.push_back({CallKind::timer_stop, 0, {}, 0, STATUS_SUCCESS, wait ? 1u : 0u});
    timer_running_ = false;
}

// Gives the call's name, then device, status as eight hex digits, and value. A submit on device 1
// with status 0, report id 1 and bytes 01 00 80 gives "VhfReadReportSubmit device=1
// status=0x00000000 value=0 id=01 01 00 80".
std::string describe(const RecordingFramework::Call& call) {
    char text[64];
    std::string out;
    switch (call.kind) {
        case RecordingFramework::CallKind::create: out = "VhfCreate"; break;
        case RecordingFramework::CallKind::start: out = "VhfStart"; break;
        case RecordingFramework::CallKind::remove: out = "VhfDelete"; break;
        case RecordingFramework::CallKind::submit: out = "VhfReadReportSubmit"; break;
        case RecordingFramework::CallKind::complete: out = "VhfAsyncOperationComplete"; break;
        case RecordingFramework::CallKind::timer_start: out = "TimerStart"; break;
        case RecordingFramework::CallKind::timer_stop: out = "TimerStop"; break;
    }
    // Each fragment is written into the 64-byte text buffer separately and appended, so a long
    // report never has to fit in the buffer at once.
    std::snprintf(text, sizeof text, " device=%ju status=0x%08X value=%u", static_cast<std::uintmax_t>(call.device),
                  static_cast<unsigned>(call.status), call.value);
    out += text;
    if (call.kind == RecordingFramework::CallKind::submit) {
        std::snprintf(text, sizeof text, " id=%02X", call.report_id);
        out += text;
        for (auto b : call.bytes) {
            std::snprintf(text, sizeof text, " %02X", b);
            out += text;
        }
    }
    return out;
}

}  // namespace ombrafell_driver::framework
