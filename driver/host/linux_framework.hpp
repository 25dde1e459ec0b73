// The driver frameworks as the driver host gives them on Linux. The driver and device
// objects keep the callbacks the driver registered, and the host calls them as the
// platform would (device add, hardware prepare and release, file objects, the sequential
// device-control queue). Each virtual HID device is a local packet socket named after its
// instance ID in the host's HID folder, where programs that play the game's part connect:
// every input report the driver hands over reaches each connected program, and those
// programs write output reports and read and write features and input reports through it.
//
// Messages on a virtual device's socket, one per packet, the first byte telling the kind.
// A report travels whole, its report ID first as the device's reports carry it:
//   to the program:   0x01 report...                   an input report
//                     0x82 / 0x84 u32 status           answer to an output report / set feature
//                     0x83 / 0x85 u32 status report... answer to a get feature / get input report
//                                                      (the report alone, in its own length)
//   from the program: 0x02 report...                   an output report
//                     0x03 report-id u16 length        get feature
//                     0x04 report...                   set feature
//                     0x05 report-id u16 length        get input report
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "driver/framework.hpp"
#include "stream/json.hpp"

namespace ombrafell_driver::host {

namespace message {
inline constexpr std::uint8_t input_report = 0x01;
inline constexpr std::uint8_t output_report = 0x02;
inline constexpr std::uint8_t get_feature = 0x03;
inline constexpr std::uint8_t set_feature = 0x04;
inline constexpr std::uint8_t get_input_report = 0x05;
inline constexpr std::uint8_t answer = 0x80;  // added to the request's kind
}  // namespace message

// The largest buffer a program may ask a feature or input report into.
inline constexpr std::uint16_t max_read_length = 256;

// What the host tells about its virtual devices, as JSON records.
using EventSink = std::function<void(const ombrafell_stream::json::Value& event)>;

class LinuxFramework final : public framework::Framework {
public:
    // Virtual devices' sockets go into `hid_folder`, which must exist.
    LinuxFramework(std::string hid_folder, EventSink events);
    ~LinuxFramework() override;
    LinuxFramework(const LinuxFramework&) = delete;
    LinuxFramework& operator=(const LinuxFramework&) = delete;

    // The platform's side: the driver's callbacks, once the driver registered them.
    NtStatus add_device();
    bool interface_registered() const;
    NtStatus prepare_hardware();
    NtStatus release_hardware();
    void target_cleanup();
    NtStatus file_create(framework::FileObject file);
    void file_close(framework::FileObject file);
    framework::IoCompletion device_control(framework::FileObject file, std::uint32_t code,
                                           std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

    NtStatus driver_create(const framework::DriverConfig& config) override;
    NtStatus device_create(const framework::DeviceConfig& config, std::unique_ptr<framework::DeviceObject> context) override;
    NtStatus timer_create(std::uint32_t period_ms, void (*function)(void* context), void* context) override;
    NtStatus wait_lock_create() override;
    NtStatus io_target_create(void (*cleanup)(void* context), std::unique_ptr<framework::TargetObject> context,
                              framework::IoTarget& target) override;
    NtStatus io_target_open(framework::IoTarget target) override;
    framework::FileHandle io_target_file_handle(framework::IoTarget target) override;
    void io_target_close(framework::IoTarget target) override;
    NtStatus device_interface_create(const framework::Guid& interface_class) override;
    NtStatus queue_create(framework::IoCompletion (*device_control)(void* context, const framework::IoRequest& request),
                          void* context) override;

    NtStatus vhf_create(const framework::VhfConfig& config, framework::VhfHandle& device) override;
    NtStatus vhf_start(framework::VhfHandle device) override;
    void vhf_delete(framework::VhfHandle device, bool wait) override;
    NtStatus vhf_read_report_submit(framework::VhfHandle device, const framework::TransferPacket& packet) override;
    NtStatus vhf_async_operation_complete(framework::OperationHandle operation, NtStatus status) override;
    void timer_start(std::uint32_t due_ms) override;
    void timer_stop(bool wait) override;

    class VirtualDevice;

private:
    friend class VirtualDevice;
    framework::OperationHandle begin_operation();
    std::optional<NtStatus> end_operation(framework::OperationHandle operation);
    void timer_loop();

    std::string hid_folder_;
    EventSink events_;

    mutable std::mutex mutex_;
    framework::DriverConfig driver_{};
    framework::DeviceConfig device_config_{};
    std::unique_ptr<framework::DeviceObject> device_;
    void (*target_cleanup_)(void*) = nullptr;
    std::unique_ptr<framework::TargetObject> target_context_;
    bool target_open_ = false;
    bool interface_ = false;
    framework::IoCompletion (*device_control_)(void*, const framework::IoRequest&) = nullptr;
    void* queue_context_ = nullptr;
    std::map<framework::VhfHandle, std::unique_ptr<VirtualDevice>> devices_;
    framework::VhfHandle next_device_ = 1;
    std::map<framework::OperationHandle, std::optional<NtStatus>> operations_;
    framework::OperationHandle next_operation_ = 1;

    // The periodic timer.
    std::mutex timer_mutex_;
    std::condition_variable timer_changed_;
    void (*timer_function_)(void*) = nullptr;
    void* timer_context_ = nullptr;
    std::uint32_t timer_period_ms_ = 0;
    bool timer_running_ = false;
    bool timer_in_step_ = false;
    bool timer_quit_ = false;
    std::chrono::steady_clock::time_point timer_due_{};
    std::thread timer_thread_;
    std::thread::id timer_thread_id_;
};

}  // namespace ombrafell_driver::host
