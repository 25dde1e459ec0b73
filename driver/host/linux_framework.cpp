/*
 * Plays the platform's side of the driver frameworks on Linux. Registration calls store the
 * driver's callbacks and contexts under mutex_, and the host's own methods call them back,
 * answering STATUS_INVALID_DEVICE_STATE where nothing was registered. Each virtual HID device is a
 * VirtualDevice owning a listening packet socket, an eventfd and a worker thread.
 * vhf_read_report_submit queues input reports for the worker to broadcast, and the worker runs the
 * driver's report callbacks for programs' requests, bracketing each with begin_operation and
 * end_operation so that vhf_async_operation_complete can record its status. A separate thread
 * drives the single periodic timer.
 */
#include "driver/host/linux_framework.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "stream/log.hpp"
#include "stream/windows/guid.hpp"

namespace ombrafell_driver::host {
namespace {

using namespace ombrafell_stream;

constexpr const char* log_target = "ombrafell_driver::host";
// Answered to a program when a callback's operation has not been completed by the time the
// callback returns; see operate.
constexpr NtStatus STATUS_PENDING = 0x103;
constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = status(0xC000009A);
constexpr NtStatus STATUS_INVALID_DEVICE_STATE = status(0xC0000184);
// Programs that may watch one virtual device at once.
constexpr std::size_t max_programs = 16;

// Least significant byte first: 0x00000105 is written as 05 01 00 00.
void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The instance ID as a file name: up to its terminating zero, letters and digits only.
std::string file_name(std::u16string_view instance) {
    std::string name;
    for (char16_t c : instance) {
        // Stops at the first zero, so anything after a terminator is dropped; an ID that begins
        // with a zero gives an empty name, which start rejects.
        if (c == u'\0') break;
        const bool plain = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
        // For example u"HID\\VID_1&2" becomes "HID_VID_1_2".
        name.push_back(plain ? static_cast<char>(c) : '_');
    }
    return name;
}

}  // namespace

// One virtual HID device: its socket, the programs connected to it and the thread that
// serves them and plays the HID framework's side of the device's callbacks.
class LinuxFramework::VirtualDevice {
public:
    // The descriptor, instance ID and hardware IDs are first copied into members, and config_'s
    // fields are then set from those members, so what config_ holds comes from this object and not
    // from the caller's buffers.
    VirtualDevice(LinuxFramework& framework, const framework::VhfConfig& config) : framework_(framework) {
        descriptor_.assign(config.report_descriptor.begin(), config.report_descriptor.end());
        instance_ = config.instance_id;
        hardware_ids_ = config.hardware_ids;
        config_ = config;
        config_.report_descriptor = descriptor_;
        config_.instance_id = instance_;
        config_.hardware_ids = hardware_ids_;
        name_ = file_name(instance_);
    }
    ~VirtualDevice() { stop(); }

    const std::string& name() const { return name_; }
    const framework::VhfConfig& config() const { return config_; }

    // path_ is only set by start, so this record is meant to be taken after start, as vhf_start
    // does.
    json::Value identity() const {
        return {{"event", "plugged"},
                {"instance", name_},
                {"vendor", config_.vendor_id},
                {"product", config_.product_id},
                {"version", config_.version},
                {"container", windows::to_string(config_.container_id)},
                {"descriptor_length", descriptor_.size()},
                {"socket", path_}};
    }

    NtStatus start(const std::string& folder) {
        path_ = folder + "/" + name_;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zero-filled and the path must be strictly shorter than sun_path, which
        // leaves room for the terminating zero.
        if (name_.empty() || path_.size() >= sizeof address.sun_path) return STATUS_INSUFFICIENT_RESOURCES;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ::unlink(path_.c_str());
        if (listen_ < 0 || wake_ < 0 || ::bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_, 4) != 0) {
            logging::warn(log_target, "a virtual device's socket cannot be made",
                          {logging::field("path", path_), logging::field("error", std::strerror(errno))});
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The worker starts only once the socket listens; before that, submit refuses reports
        // because worker_ is not joinable.
        worker_ = std::thread([this] { run(); });
        return STATUS_SUCCESS;
    }

    // Ends the thread (a callback under way returns first) and removes the socket.
    void stop() {
        {
            // Set under mutex_ so that run sees it at its next check; wake then breaks a poll that
            // is under way.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        if (worker_.joinable()) worker_.join();
        // programs_ belongs to the worker, so it is touched only after the join.
        for (int fd : programs_) ::close(fd);
        programs_.clear();
        // vhf_delete stops a device and its destructor stops it again; the guard keeps the second
        // call from closing or unlinking anything twice.
        if (listen_ >= 0) {
            ::close(listen_);
            ::unlink(path_.c_str());
            listen_ = -1;
        }
        if (wake_ >= 0) ::close(wake_);
        wake_ = -1;
    }

    // The report is copied into the queue, so the caller's buffer may be reused once this returns.
    // A 3-byte report 01 7F 80 is queued as 01 01 7F 80.
    NtStatus submit(const framework::TransferPacket& packet) {
        if (packet.buffer == nullptr || packet.length == 0) return STATUS_INVALID_PARAMETER;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || !worker_.joinable()) return STATUS_INVALID_DEVICE_STATE;
            std::vector<std::uint8_t> message{message::input_report};
            message.insert(message.end(), packet.buffer, packet.buffer + packet.length);
            reports_.push_back(std::move(message));
        }
        wake();
        return STATUS_SUCCESS;
    }

private:
    // Adds one to the eventfd's counter, which makes it readable and wakes the worker's poll.
    void wake() {
        if (wake_ >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
    }

    // Each pass checks the stop flag first, then sends queued reports, then tells the driver it
    // may hand over the next report, and only then blocks.
    void run() {
        // The HID framework asks for a report as soon as the device runs, and again after each.
        bool ready_due = true;
        for (;;) {
            std::optional<std::vector<std::uint8_t>> report;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                if (!reports_.empty()) {
                    report = std::move(reports_.front());
                    reports_.pop_front();
                }
            }
            if (report) {
                broadcast(*report);
                // Each report sent calls for the next, so the driver hears
                // ready_for_next_read_report once at start and once per report broadcast.
                ready_due = true;
                continue;
            }
            if (ready_due) {
                ready_due = false;
                if (config_.callbacks.ready_for_next_read_report) {
                    config_.callbacks.ready_for_next_read_report(config_.client_context);
                }
                // The queue is checked again because the callback may have submitted a report from
                // this thread.
                continue;
            }
            wait_and_serve();
        }
    }

    void wait_and_serve() {
        // Slot 0 is the eventfd, slot 1 the listening socket, and each later slot is one program.
        std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listen_, POLLIN, 0}};
        for (int fd : programs_) fds.push_back({fd, POLLIN, 0});
        // A failed poll, for instance one broken by a signal, returns to run, which checks the
        // queue and the stop flag before polling again.
        if (::poll(fds.data(), fds.size(), -1) < 0) return;
        if (fds[0].revents & POLLIN) {
            // The counter is drained so that the next poll blocks until another wake.
            std::uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
        }
        if (fds[1].revents & POLLIN) accept_waiting();
        std::vector<int> gone;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            // Hang-ups and errors also set revents; recv then returns zero or fails, and the
            // program is dropped.
            if (fds[i].revents == 0) continue;
            std::uint8_t buffer[512];
            // On a packet socket, a packet longer than 512 bytes arrives cut to 512 and the rest
            // is discarded.
            const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) {
                gone.push_back(fds[i].fd);
                continue;
            }
            serve(fds[i].fd, std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)));
        }
        for (int fd : gone) {
            ::close(fd);
            std::erase(programs_, fd);
        }
    }

    // Takes in the programs that have connected so far.
    void accept_waiting() {
        for (;;) {
            // The listening socket is non-blocking, so the loop ends when no connection is left
            // waiting. Connections beyond max_programs are accepted and closed at once rather than
            // left queued.
            const int program = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (program < 0) return;
            if (programs_.size() < max_programs) {
                programs_.push_back(program);
            } else {
                ::close(program);
            }
        }
    }

    // Every program connected by now gets the report; one that does not keep up misses it.
    void broadcast(const std::vector<std::uint8_t>& message) {
        // A program that connected just before this report still gets it.
        accept_waiting();
        // MSG_DONTWAIT drops the report for a program whose socket buffer is full, and
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        for (int fd : programs_) (void)::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    // One request of a program, answered on its socket.
    void serve(int program, std::span<const std::uint8_t> request) {
        // request is never empty: wait_and_serve passes only receives of at least one byte.
        const std::uint8_t kind = request[0];
        const auto body = request.subspan(1);
        std::vector<std::uint8_t> buffer;
        framework::TransferPacket packet;
        bool reads = false;
        // Answered when the driver registered no callback for the request's kind.
        auto callback_status = STATUS_INVALID_DEVICE_REQUEST;
        const auto& callbacks = config_.callbacks;
        // For example 02 05 01 sends output report 05 01 with report ID 5.
        if ((kind == message::output_report || kind == message::set_feature) && !body.empty()) {
            buffer.assign(body.begin(), body.end());
            packet = {buffer.data(), static_cast<std::uint32_t>(buffer.size()), buffer[0]};
            auto write = kind == message::output_report ? callbacks.write_report : callbacks.set_feature;
            if (write) callback_status = operate([&](framework::OperationHandle op) { write(config_.client_context, op, &packet); });
        } else if ((kind == message::get_feature || kind == message::get_input_report) && body.size() == 3) {
            // For example 03 05 40 00 asks for feature 5 in 64 bytes. A length of 0 gives an empty
            // buffer, and 1000 is cut to max_read_length, 256.
            const std::uint16_t length = static_cast<std::uint16_t>(body[1] | body[2] << 8);
            buffer.assign(std::min(length, max_read_length), 0);
            if (!buffer.empty()) buffer[0] = body[0];
            packet = {buffer.data(), static_cast<std::uint32_t>(buffer.size()), body[0]};
            reads = true;
            auto read = kind == message::get_feature ? callbacks.get_feature : callbacks.get_input_report;
            if (read) callback_status = operate([&](framework::OperationHandle op) { read(config_.client_context, op, &packet); });
        } else {
            // Unknown kinds and malformed requests get no answer at all.
            return;  // not a request of this socket
        }
        std::vector<std::uint8_t> answer(5, 0);
        // For example a get feature (0x03) is answered as 0x83.
        answer[0] = static_cast<std::uint8_t>(kind | message::answer);
        put_u32(answer.data() + 1, static_cast<std::uint32_t>(callback_status));
        // A read answers with the report's own length, which the callback left in the packet.
        if (reads && succeeded(callback_status)) {
            // The length the callback left is capped at the buffer. With a 64-byte buffer and a
            // packet length of 10, the answer is 5 + 10 = 15 bytes.
            const std::size_t length = std::min<std::size_t>(packet.length, buffer.size());
            answer.insert(answer.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        }
        (void)::send(program, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    template <typename Call>
    NtStatus operate(Call call) {
        // Registers a pending slot. A callback that completes its operation before returning fills
        // the slot through vhf_async_operation_complete; a later completion finds the slot gone
        // and gets STATUS_INVALID_PARAMETER.
        const framework::OperationHandle operation = framework_.begin_operation();
        call(operation);
        return framework_.end_operation(operation).value_or(STATUS_PENDING);
    }

    LinuxFramework& framework_;
    framework::VhfConfig config_;
    std::vector<std::uint8_t> descriptor_;
    std::u16string instance_;
    std::u16string hardware_ids_;
    std::string name_;
    std::string path_;
    int listen_ = -1;
    int wake_ = -1;
    std::vector<int> programs_;  // the worker's alone
    std::mutex mutex_;
    // Both reports_ and stopping_ are guarded by mutex_; submit fills the queue and run empties
    // it.
    std::deque<std::vector<std::uint8_t>> reports_;
    bool stopping_ = false;
    std::thread worker_;
};

LinuxFramework::LinuxFramework(std::string hid_folder, EventSink events)
    : hid_folder_(std::move(hid_folder)), events_(std::move(events)) {}

LinuxFramework::~LinuxFramework() {
    // Devices are taken out under mutex_ but destroyed outside it. A worker inside operate locks
    // mutex_, so joining it while holding the lock would never return.
    std::map<framework::VhfHandle, std::unique_ptr<VirtualDevice>> devices;
    {
        std::lock_guard lock(mutex_);
        devices.swap(devices_);
    }
    devices.clear();
    {
        std::lock_guard lock(timer_mutex_);
        timer_quit_ = true;
    }
    timer_changed_.notify_all();
    if (timer_thread_.joinable()) timer_thread_.join();
    // The device context is released last, once neither the device threads nor the timer thread
    // can call back with it.
    device_.reset();
}

NtStatus LinuxFramework::add_device() {
    // The callback is read under mutex_ but called outside it, because the driver's add routine
    // calls back into device_create and the other registration methods, which lock the same mutex.
    NtStatus (*add)(Framework&) = nullptr;
    {
        std::lock_guard lock(mutex_);
        add = driver_.device_add;
    }
    if (add == nullptr) return STATUS_INVALID_DEVICE_STATE;
    return add(*this);
}

// True only once the driver has both created the device interface and registered a device-control
// queue.
bool LinuxFramework::interface_registered() const {
    std::lock_guard lock(mutex_);
    return interface_ && device_control_ != nullptr;
}

NtStatus LinuxFramework::prepare_hardware() {
    // STATUS_INVALID_DEVICE_STATE when the driver registered no such callback; release_hardware
    // and file_create below answer the same way.
    return device_config_.prepare_hardware ? device_config_.prepare_hardware(device_.get()) : STATUS_INVALID_DEVICE_STATE;
}

NtStatus LinuxFramework::release_hardware() {
    return device_config_.release_hardware ? device_config_.release_hardware(device_.get()) : STATUS_INVALID_DEVICE_STATE;
}

void LinuxFramework::target_cleanup() {
    if (target_cleanup_ != nullptr) target_cleanup_(target_context_.get());
}

NtStatus LinuxFramework::file_create(framework::FileObject file) {
    return device_config_.file_create ? device_config_.file_create(device_.get(), file) : STATUS_INVALID_DEVICE_STATE;
}

void LinuxFramework::file_close(framework::FileObject file) {
    if (device_config_.file_close) device_config_.file_close(device_.get(), file);
}

framework::IoCompletion LinuxFramework::device_control(framework::FileObject file, std::uint32_t code,
                                                       std::span<const std::uint8_t> input,
                                                       std::span<std::uint8_t> output) {
    // The queue context given to queue_create is passed back with each request.
    if (device_control_ == nullptr) return {STATUS_INVALID_DEVICE_STATE};
    return device_control_(queue_context_, framework::IoRequest{file, code, input, output});
}

NtStatus LinuxFramework::driver_create(const framework::DriverConfig& config) {
    std::lock_guard lock(mutex_);
    driver_ = config;
    return STATUS_SUCCESS;
}

NtStatus LinuxFramework::device_create(const framework::DeviceConfig& config,
                                       std::unique_ptr<framework::DeviceObject> context) {
    std::lock_guard lock(mutex_);
    device_config_ = config;
    device_ = std::move(context);
    return STATUS_SUCCESS;
}

NtStatus LinuxFramework::timer_create(std::uint32_t period_ms, void (*function)(void*), void* context) {
    std::lock_guard lock(timer_mutex_);
    timer_function_ = function;
    timer_context_ = context;
    // A period of 0 becomes 1 ms. The thread is created once; later calls only replace the
    // function, context and period.
    timer_period_ms_ = std::max<std::uint32_t>(period_ms, 1);
    if (!timer_thread_.joinable()) {
        timer_thread_ = std::thread([this] { timer_loop(); });
        // Kept so that timer_stop can tell whether it is called from inside a step.
        timer_thread_id_ = timer_thread_.get_id();
    }
    return STATUS_SUCCESS;
}

void LinuxFramework::timer_loop() {
    std::unique_lock lock(timer_mutex_);
    while (!timer_quit_) {
        if (!timer_running_) {
            timer_changed_.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < timer_due_) {
            timer_changed_.wait_until(lock, timer_due_);
            continue;
        }
        // The next due time counts from the previous one, not from now, so the rate stays fixed.
        // With period 8 and due 100, a step that ends at 120 leaves due 108, already past, so
        // steps run back to back until they catch up.
        timer_due_ += std::chrono::milliseconds(timer_period_ms_);
        timer_in_step_ = true;
        auto function = timer_function_;
        auto context = timer_context_;
        // The function runs without the lock, so it may itself call timer_start or timer_stop.
        lock.unlock();
        function(context);
        lock.lock();
        timer_in_step_ = false;
        // Wakes a timer_stop that waits for the step to end.
        timer_changed_.notify_all();
    }
}

void LinuxFramework::timer_start(std::uint32_t due_ms) {
    {
        std::lock_guard lock(timer_mutex_);
        // Before timer_create there is nothing to run, and the call has no effect. A due_ms of 0
        // makes the first step run at once.
        if (timer_function_ == nullptr) return;
        timer_running_ = true;
        timer_due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(due_ms);
    }
    timer_changed_.notify_all();
}

void LinuxFramework::timer_stop(bool wait) {
    std::unique_lock lock(timer_mutex_);
    timer_running_ = false;
    timer_changed_.notify_all();
    // A step that is under way is never cut short. Waiting from the timer's own thread would wait
    // on the very step doing the waiting, so that case returns at once.
    if (wait && std::this_thread::get_id() != timer_thread_id_) {
        timer_changed_.wait(lock, [&] { return !timer_in_step_; });
    }
}

NtStatus LinuxFramework::wait_lock_create() { return STATUS_SUCCESS; }

NtStatus LinuxFramework::io_target_create(void (*cleanup)(void*), std::unique_ptr<framework::TargetObject> context,
                                          framework::IoTarget& target) {
    std::lock_guard lock(mutex_);
    target_cleanup_ = cleanup;
    target_context_ = std::move(context);
    // One target only, so its handle is always 1.
    target = 1;
    return STATUS_SUCCESS;
}

NtStatus LinuxFramework::io_target_open(framework::IoTarget) {
    std::lock_guard lock(mutex_);
    target_open_ = true;
    return STATUS_SUCCESS;
}

// The HID framework here is this host itself: any non-zero handle names it.
framework::FileHandle LinuxFramework::io_target_file_handle(framework::IoTarget) {
    std::lock_guard lock(mutex_);
    return target_open_ ? 1 : 0;
}

void LinuxFramework::io_target_close(framework::IoTarget) {
    std::lock_guard lock(mutex_);
    target_open_ = false;
}

NtStatus LinuxFramework::device_interface_create(const framework::Guid&) {
    std::lock_guard lock(mutex_);
    interface_ = true;
    return STATUS_SUCCESS;
}

NtStatus LinuxFramework::queue_create(framework::IoCompletion (*device_control)(void*, const framework::IoRequest&),
                                      void* context) {
    std::lock_guard lock(mutex_);
    device_control_ = device_control;
    queue_context_ = context;
    return STATUS_SUCCESS;
}

NtStatus LinuxFramework::vhf_create(const framework::VhfConfig& config, framework::VhfHandle& device) {
    std::lock_guard lock(mutex_);
    // Handles count up from 1. The device gets no socket and no thread until vhf_start.
    device = next_device_++;
    devices_[device] = std::make_unique<VirtualDevice>(*this, config);
    return STATUS_SUCCESS;
}

NtStatus LinuxFramework::vhf_start(framework::VhfHandle handle) {
    json::Value identity;
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(handle);
        if (it == devices_.end()) return STATUS_INVALID_DEVICE_STATE;
        const NtStatus started = it->second->start(hid_folder_);
        if (!succeeded(started)) return started;
        identity = it->second->identity();
    }
    // The log and the event sink run after mutex_ is released, so a sink that calls into the
    // framework does not block on it.
    logging::info(log_target, "a virtual gamepad is plugged in", {logging::field("instance", identity["instance"].get<std::string>())});
    if (events_) events_(identity);
    return STATUS_SUCCESS;
}

void LinuxFramework::vhf_delete(framework::VhfHandle handle, bool) {
    // The device is taken out under mutex_ and stopped outside it, because its worker may be
    // inside operate, which locks mutex_.
    std::unique_ptr<VirtualDevice> device;
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(handle);
        if (it == devices_.end()) return;
        device = std::move(it->second);
        devices_.erase(it);
    }
    // Returns once the device's callbacks have all returned, whether or not asked to wait:
    // the thread that runs them is the device's own.
    device->stop();
    // Called only after stop, so no other callback of this device can still be running.
    if (device->config().callbacks.cleanup) device->config().callbacks.cleanup(device->config().client_context);
    logging::info(log_target, "a virtual gamepad is unplugged", {logging::field("instance", device->name())});
    if (events_) events_({{"event", "unplugged"}, {"instance", device->name()}});
}

NtStatus LinuxFramework::vhf_read_report_submit(framework::VhfHandle handle, const framework::TransferPacket& packet) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(handle);
    if (it == devices_.end()) return STATUS_INVALID_DEVICE_STATE;
    // The device's own mutex is taken while mutex_ is held, so mutex_ always comes first.
    return it->second->submit(packet);
}

framework::OperationHandle LinuxFramework::begin_operation() {
    std::lock_guard lock(mutex_);
    const auto operation = next_operation_++;
    // An empty slot means the operation has not been completed yet.
    operations_[operation] = std::nullopt;
    return operation;
}

std::optional<NtStatus> LinuxFramework::end_operation(framework::OperationHandle operation) {
    std::lock_guard lock(mutex_);
    auto it = operations_.find(operation);
    // Empty both for an unknown operation and for one not yet completed; either way the slot is
    // gone afterwards.
    if (it == operations_.end()) return std::nullopt;
    auto status = it->second;
    operations_.erase(it);
    return status;
}

NtStatus LinuxFramework::vhf_async_operation_complete(framework::OperationHandle operation, NtStatus status) {
    std::lock_guard lock(mutex_);
    auto it = operations_.find(operation);
    // Only one completion is accepted per operation, and only while its slot still exists.
    if (it == operations_.end() || it->second) return STATUS_INVALID_PARAMETER;
    it->second = status;
    return STATUS_SUCCESS;
}

}  // namespace ombrafell_driver::host
