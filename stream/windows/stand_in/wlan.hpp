// Stands in for the WLAN API calls that quieting Wi-Fi makes. This system has no WLAN
// service of that kind: the stand-in is a recorder that plays back a scripted set of
// interfaces and results (none by default) and keeps every call it was given.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "stream/windows/guid.hpp"

namespace ombrafell_stream::windows::stand_in {

using WlanHandle = std::uintptr_t;

inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;

// WLAN_INTERFACE_STATE.
inline constexpr std::uint32_t wlan_interface_state_not_ready = 0;
inline constexpr std::uint32_t wlan_interface_state_connected = 1;
inline constexpr std::uint32_t wlan_interface_state_disconnected = 4;

// WLAN_INTF_OPCODE.
inline constexpr std::uint32_t wlan_intf_opcode_background_scan_enabled = 2;
inline constexpr std::uint32_t wlan_intf_opcode_media_streaming_mode = 3;

// WLAN_INTERFACE_INFO: the fields that are read.
struct WlanInterfaceInfo {
    Guid guid;
    std::uint32_t state = wlan_interface_state_not_ready;
};

class Wlan {
public:
    virtual ~Wlan() = default;
    // WlanOpenHandle(client version, reserved, &negotiated version, &handle).
    virtual std::uint32_t open_handle(std::uint32_t client_version, WlanHandle& handle) = 0;
    // WlanEnumInterfaces(handle, reserved, &list); `list` is left empty for a null list. The
    // list is this process's copy, so freeing it (WlanFreeMemory) is the vector's own end.
    virtual std::uint32_t enum_interfaces(WlanHandle handle, std::optional<std::vector<WlanInterfaceInfo>>& list) = 0;
    // WlanSetInterface(handle, interface, opcode, data size, data, reserved).
    virtual std::uint32_t set_interface(WlanHandle handle, const Guid& interface, std::uint32_t opcode,
                                        std::span<const std::uint8_t> data) = 0;
    // WlanCloseHandle(handle, reserved).
    virtual std::uint32_t close_handle(WlanHandle handle) = 0;
};

// One call as the recorder saw it.
struct WlanCall {
    enum class Kind { open, enumerate, set, close } kind;
    WlanHandle handle = 0;
    Guid interface;
    std::uint32_t opcode = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t client_version = 0;
};

// The recorded stand-in: answers from its script and keeps the latest calls.
class RecordedWlan final : public Wlan {
public:
    struct Script {
        std::uint32_t open_result = ERROR_SUCCESS;
        std::uint32_t enum_result = ERROR_SUCCESS;
        bool null_list = false;
        std::vector<WlanInterfaceInfo> interfaces;
        // Results of WlanSetInterface by interface and opcode; success when not listed.
        std::map<std::pair<Guid, std::uint32_t>, std::uint32_t> set_results;
    };
    static constexpr std::size_t kept_calls = 256;

    RecordedWlan() = default;
    explicit RecordedWlan(Script script) : script_(std::move(script)) {}

    std::uint32_t open_handle(std::uint32_t client_version, WlanHandle& handle) override;
    std::uint32_t enum_interfaces(WlanHandle handle, std::optional<std::vector<WlanInterfaceInfo>>& list) override;
    std::uint32_t set_interface(WlanHandle handle, const Guid& interface, std::uint32_t opcode,
                                std::span<const std::uint8_t> data) override;
    std::uint32_t close_handle(WlanHandle handle) override;

    std::vector<WlanCall> calls() const;
    // Handles opened and not yet closed.
    std::size_t open_handles() const;

private:
    void record(WlanCall call);

    Script script_;
    mutable std::mutex mutex_;
    std::vector<WlanCall> calls_;
    WlanHandle next_handle_ = 1;
    std::vector<WlanHandle> open_;
};

// This system's WLAN service: the recorder with no Wi-Fi interface.
std::shared_ptr<Wlan> system_wlan();

}  // namespace ombrafell_stream::windows::stand_in
