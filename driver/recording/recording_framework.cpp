/*
 * Implements the framework and virtual HID calls by recording each one in calls_ with a status
 * that can be set to fail, while keeping the callbacks the driver registers so they can be driven
 * from outside. add_device runs the driver's device-add callback, ready and the read and write
 * methods run a virtual device's callbacks, and run_timer fires the timer. Failures are set per
 * call kind with fail, or for create, start and submit with their own setters. Each read or write
 * opens an operation that counts as completed only if the driver completes it before the method
 * returns. mutex_ guards the shared state, and callbacks run with it released.
 */
#include "driver/recording/recording_framework.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace ombrafell_driver::framework {

// Each status applies to every later create, start or submit until set again.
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

// Any framework_call of this kind returns the status from now on; each call kind holds one status.
void RecordingFramework::fail(CallKind kind, NtStatus status) {
    std::lock_guard lock(mutex_);
    failures_[kind] = status;
}
void RecordingFramework::set_target_file_handle(FileHandle handle) {
    std::lock_guard lock(mutex_);
    target_file_handle_ = handle;
}
// Runs once, at the start of the next read report submit, then is cleared.
void RecordingFramework::on_next_submit(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    on_next_submit_ = std::move(action);
}

// Records the call with its status and one value taken from the call; the status is success unless
// fail set one for this kind.
NtStatus RecordingFramework::framework_call(CallKind kind, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    auto failure = failures_.find(kind);
    const NtStatus status = failure == failures_.end() ? STATUS_SUCCESS : failure->second;
    calls_.push_back({kind, 0, {}, 0, status, value});
    return status;
}

NtStatus RecordingFramework::driver_create(const DriverConfig& config) {
    const NtStatus status = framework_call(CallKind::driver_create, config.pool_tag);
    std::lock_guard lock(mutex_);
    // The config is kept only on success, so a failed create leaves any earlier config in place.
    if (succeeded(status)) driver_ = config;
    return status;
}

NtStatus RecordingFramework::device_create(const DeviceConfig& config, std::unique_ptr<DeviceObject> context) {
    const NtStatus status = framework_call(CallKind::device_create, config.filter ? 1u : 0u);
    std::lock_guard lock(mutex_);
    if (succeeded(status)) {
        device_config_ = config;
        // This object holds the device context from here on; add_device drops it again if the add
        // fails.
        device_ = std::move(context);
    }
    return status;
}

NtStatus RecordingFramework::timer_create(std::uint32_t period_ms, void (*function)(void*), void* context) {
    const NtStatus status = framework_call(CallKind::timer_create, period_ms);
    std::lock_guard lock(mutex_);
    if (succeeded(status)) {
        timer_function_ = function;
        timer_context_ = context;
    }
    return status;
}

NtStatus RecordingFramework::wait_lock_create() { return framework_call(CallKind::lock_create, 0); }

NtStatus RecordingFramework::io_target_create(void (*cleanup)(void*), std::unique_ptr<TargetObject> context,
                                              IoTarget& target) {
    // next_target_ is read first so the recorded value equals the handle given out; the lock is
    // dropped around framework_call because that call takes mutex_ itself.
    std::unique_lock lock(mutex_);
    const IoTarget made = next_target_;
    lock.unlock();
    const NtStatus status = framework_call(CallKind::target_create, static_cast<std::uint32_t>(made));
    lock.lock();
    if (succeeded(status)) {
        // Handles advance only on success, so a failed create's number goes to the next one.
        ++next_target_;
        target = made;
        target_cleanup_ = cleanup;
        target_context_ = std::move(context);
    }
    return status;
}

NtStatus RecordingFramework::io_target_open(IoTarget target) {
    return framework_call(CallKind::target_open, static_cast<std::uint32_t>(target));
}

// Every target gets the same handle, set by set_target_file_handle.
FileHandle RecordingFramework::io_target_file_handle(IoTarget) {
    std::lock_guard lock(mutex_);
    return target_file_handle_;
}

void RecordingFramework::io_target_close(IoTarget target) {
    (void)framework_call(CallKind::target_close, static_cast<std::uint32_t>(target));
}

NtStatus RecordingFramework::device_interface_create(const Guid& interface_class) {
    return framework_call(CallKind::interface_create, interface_class.data1);
}

NtStatus RecordingFramework::queue_create(IoCompletion (*device_control)(void*, const IoRequest&), void* context) {
    const NtStatus status = framework_call(CallKind::queue_create, 0);
    std::lock_guard lock(mutex_);
    if (succeeded(status)) {
        device_control_ = device_control;
        queue_context_ = context;
    }
    return status;
}

NtStatus RecordingFramework::add_device() {
    NtStatus (*add)(Framework&) = nullptr;
    {
        std::lock_guard lock(mutex_);
        add = driver_.device_add;
    }
    // Without a driver_create that kept a device-add callback, there is nothing to add.
    if (add == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // Called without the lock, so the callback can call methods here that take mutex_.
    const NtStatus status = add(*this);
    if (!succeeded(status)) {
        // A device whose add failed is deleted with its context.
        std::lock_guard lock(mutex_);
        device_.reset();
        // Only the device and the callbacks tied to it are cleared; the driver config and recorded
        // calls stay.
        device_control_ = nullptr;
        timer_function_ = nullptr;
        target_cleanup_ = nullptr;
    }
    return status;
}

DeviceObject* RecordingFramework::device_context() const {
    std::lock_guard lock(mutex_);
    return device_.get();
}

NtStatus RecordingFramework::prepare_hardware() {
    // Hardware and file callbacks come from the last device config kept and get the current device
    // context, null when none is held.
    auto callback = device_config_.prepare_hardware;
    return callback != nullptr ? callback(device_context()) : STATUS_INVALID_DEVICE_REQUEST;
}

NtStatus RecordingFramework::release_hardware() {
    auto callback = device_config_.release_hardware;
    return callback != nullptr ? callback(device_context()) : STATUS_INVALID_DEVICE_REQUEST;
}

void RecordingFramework::target_cleanup() {
    if (target_cleanup_ != nullptr) target_cleanup_(target_context_.get());
}

NtStatus RecordingFramework::file_create(FileObject file) {
    auto callback = device_config_.file_create;
    return callback != nullptr ? callback(device_context(), file) : STATUS_INVALID_DEVICE_REQUEST;
}

void RecordingFramework::file_close(FileObject file) {
    if (auto callback = device_config_.file_close) callback(device_context(), file);
}

IoCompletion RecordingFramework::device_control(FileObject file, std::uint32_t code,
                                                std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    // Before queue_create succeeds, device controls answer with an invalid-request status.
    if (device_control_ == nullptr) return {STATUS_INVALID_DEVICE_REQUEST};
    return device_control_(queue_context_, IoRequest{file, code, input, output});
}

void RecordingFramework::run_timer() {
    if (timer_function_ != nullptr) timer_function_(timer_context_);
}

std::vector<RecordingFramework::Call> RecordingFramework::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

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

std::optional<RecordingFramework::Device> RecordingFramework::device(VhfHandle handle) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(handle);
    if (it == devices_.end()) return std::nullopt;
    // A copy is returned, so it stays valid after the lock is released; removed devices are still
    // found here.
    return it->second;
}

bool RecordingFramework::timer_running() const {
    std::lock_guard lock(mutex_);
    return timer_running_;
}

std::optional<VhfConfig> RecordingFramework::live_config(VhfHandle handle) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(handle);
    // Removed or unknown devices give no config, so their callbacks are not run; the copy lets
    // callbacks run unlocked.
    if (it == devices_.end() || it->second.removed) return std::nullopt;
    return it->second.config;
}

void RecordingFramework::ready(VhfHandle handle) {
    auto config = live_config(handle);
    if (config && config->callbacks.ready_for_next_read_report) {
        config->callbacks.ready_for_next_read_report(config->client_context);
    }
}

OperationHandle RecordingFramework::begin_operation() {
    std::lock_guard lock(mutex_);
    OperationHandle operation = next_operation_++;
    // An empty value marks the operation open and not yet completed.
    operations_[operation] = std::nullopt;
    return operation;
}

RecordingFramework::Answer RecordingFramework::end_operation(OperationHandle operation, bool registered,
                                                             const std::vector<std::uint8_t>* buffer) {
    std::lock_guard lock(mutex_);
    Answer answer;
    answer.registered = registered;
    auto it = operations_.find(operation);
    // Completed only if vhf_async_operation_complete was called for it before this point; the
    // entry is erased either way, so a later completion finds it unknown.
    if (it != operations_.end() && it->second) {
        answer.completed = true;
        answer.status = *it->second;
    }
    operations_.erase(operation);
    if (buffer != nullptr) answer.bytes = *buffer;
    return answer;
}

RecordingFramework::Answer RecordingFramework::read(VhfHandle handle, std::uint8_t report_id,
                                                    std::uint32_t buffer_length, ReadCallback VhfCallbacks::*callback) {
    auto config = live_config(handle);
    // Filled with 0xEE so bytes the callback does not write stand out.
    std::vector<std::uint8_t> buffer(buffer_length, 0xEE);
    const OperationHandle operation = begin_operation();
    // The member pointer picks which registered callback runs, so one body serves both input and
    // feature reads.
    const bool registered = config && config->callbacks.*callback;
    if (registered) {
        TransferPacket packet{buffer.data(), buffer_length, report_id};
        (config->callbacks.*callback)(config->client_context, operation, &packet);
        // The callback may lower packet.length to what it wrote: with a 64-byte buffer and a
        // length of 37, 37 bytes come back; a length above the buffer is held to it.
        buffer.resize(std::min(packet.length, buffer_length));
    }
    // Unregistered reads still return the whole buffer of 0xEE bytes.
    return end_operation(operation, registered, &buffer);
}

RecordingFramework::Answer RecordingFramework::write(VhfHandle handle, std::uint8_t report_id,
                                                     std::vector<std::uint8_t> report,
                                                     WriteCallback VhfCallbacks::*callback) {
    auto config = live_config(handle);
    const OperationHandle operation = begin_operation();
    const bool registered = config && config->callbacks.*callback;
    if (registered) {
        // The packet points into the report vector, which lives until this method returns.
        TransferPacket packet{report.data(), static_cast<std::uint32_t>(report.size()), report_id};
        (config->callbacks.*callback)(config->client_context, operation, &packet);
    }
    return end_operation(operation, registered, nullptr);
}

RecordingFramework::Answer RecordingFramework::get_input_report(VhfHandle handle, std::uint8_t report_id,
                                                                std::uint32_t buffer_length) {
    return read(handle, report_id, buffer_length, &VhfCallbacks::get_input_report);
}

RecordingFramework::Answer RecordingFramework::get_feature(VhfHandle handle, std::uint8_t report_id,
                                                           std::uint32_t buffer_length) {
    return read(handle, report_id, buffer_length, &VhfCallbacks::get_feature);
}

RecordingFramework::Answer RecordingFramework::write_report(VhfHandle handle, std::uint8_t report_id,
                                                            std::vector<std::uint8_t> report) {
    return write(handle, report_id, std::move(report), &VhfCallbacks::write_report);
}

RecordingFramework::Answer RecordingFramework::set_feature(VhfHandle handle, std::uint8_t report_id,
                                                           std::vector<std::uint8_t> report) {
    return write(handle, report_id, std::move(report), &VhfCallbacks::set_feature);
}

NtStatus RecordingFramework::vhf_create(const VhfConfig& config, VhfHandle& handle) {
    std::lock_guard lock(mutex_);
    // A failed create is recorded under device 0 and hands out no handle.
    if (!succeeded(create_status_)) {
        calls_.push_back({CallKind::create, 0, {}, 0, create_status_, 0});
        return create_status_;
    }
    // Handles count up from next_device_, one per successful create.
    handle = next_device_++;
    Device& device = devices_[handle];
    device.descriptor.assign(config.report_descriptor.begin(), config.report_descriptor.end());
    device.instance_id = config.instance_id;
    device.hardware_ids = config.hardware_ids;
    device.config = config;
    // The stored config is pointed at the device's own descriptor, instance ID and hardware IDs
    // fields, so it does not rest on the caller's values after the create returns.
    device.config.report_descriptor = device.descriptor;
    device.config.instance_id = device.instance_id;
    device.config.hardware_ids = device.hardware_ids;
    calls_.push_back({CallKind::create, handle, {}, 0, STATUS_SUCCESS, 0});
    return STATUS_SUCCESS;
}

NtStatus RecordingFramework::vhf_start(VhfHandle handle) {
    std::lock_guard lock(mutex_);
    // Every start is recorded, but only a successful one on a known handle marks the device
    // started.
    calls_.push_back({CallKind::start, handle, {}, 0, start_status_, 0});
    if (succeeded(start_status_)) {
        if (auto it = devices_.find(handle); it != devices_.end()) it->second.started = true;
    }
    return start_status_;
}

void RecordingFramework::vhf_delete(VhfHandle handle, bool wait) {
    std::lock_guard lock(mutex_);
    calls_.push_back({CallKind::remove, handle, {}, 0, STATUS_SUCCESS, wait ? 1u : 0u});
    // The device stays in devices_ marked removed: device() still returns it, while live_config
    // hides it so later reads and writes answer unregistered.
    if (auto it = devices_.find(handle); it != devices_.end()) it->second.removed = true;
}

NtStatus RecordingFramework::vhf_read_report_submit(VhfHandle handle, const TransferPacket& packet) {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock and run once without it, so the action can call back into this
        // object.
        action = std::exchange(on_next_submit_, nullptr);
    }
    if (action) action();
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> bytes;
    // The submitted bytes are copied so the record outlives the caller's buffer.
    if (packet.buffer != nullptr) bytes.assign(packet.buffer, packet.buffer + packet.length);
    calls_.push_back({CallKind::submit, handle, std::move(bytes), packet.report_id, submit_status_, 0});
    return submit_status_;
}

NtStatus RecordingFramework::vhf_async_operation_complete(OperationHandle operation, NtStatus status) {
    std::lock_guard lock(mutex_);
    calls_.push_back({CallKind::complete, 0, {}, 0, status, 0});
    auto it = operations_.find(operation);
    // The call is recorded even when refused.
    if (it == operations_.end() || it->second) return STATUS_INVALID_PARAMETER;  // unknown or completed twice
    it->second = status;
    return STATUS_SUCCESS;
}

void RecordingFramework::timer_start(std::uint32_t due_ms) {
    std::lock_guard lock(mutex_);
    calls_.push_back({CallKind::timer_start, 0, {}, 0, STATUS_SUCCESS, due_ms});
    // Only marks the timer running; run_timer fires the callback whether or not it is running.
    timer_running_ = true;
}

void RecordingFramework::timer_stop(bool wait) {
    std::lock_guard lock(mutex_);
    calls_.push_back({CallKind::timer_stop, 0, {}, 0, STATUS_SUCCESS, wait ? 1u : 0u});
    timer_running_ = false;
}

// Turns a call into one text line, such as "VhfStart device=1 status=0x... value=0", naming the
// platform function it represents; submits add the report ID and every byte in two-digit hex.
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
        case RecordingFramework::CallKind::driver_create: out = "WdfDriverCreate"; break;
        case RecordingFramework::CallKind::device_create: out = "WdfDeviceCreate"; break;
        case RecordingFramework::CallKind::timer_create: out = "WdfTimerCreate"; break;
        case RecordingFramework::CallKind::lock_create: out = "WdfWaitLockCreate"; break;
        case RecordingFramework::CallKind::target_create: out = "WdfIoTargetCreate"; break;
        case RecordingFramework::CallKind::target_open: out = "WdfIoTargetOpen"; break;
        case RecordingFramework::CallKind::target_close: out = "WdfIoTargetClose"; break;
        case RecordingFramework::CallKind::interface_create: out = "WdfDeviceCreateDeviceInterface"; break;
        case RecordingFramework::CallKind::queue_create: out = "WdfIoQueueCreate"; break;
    }
    // snprintf cuts at the buffer's 64 characters rather than writing past it.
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
