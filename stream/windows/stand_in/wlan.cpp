#include "stream/windows/stand_in/wlan.hpp"

#include <algorithm>

namespace ombrafell_stream::windows::stand_in {

void RecordedWlan::record(WlanCall call) {
    if (calls_.size() == kept_calls) calls_.erase(calls_.begin());
    calls_.push_back(std::move(call));
}

std::uint32_t RecordedWlan::open_handle(std::uint32_t client_version, WlanHandle& handle) {
    std::lock_guard lock(mutex_);
    record({WlanCall::Kind::open, 0, {}, 0, {}, client_version});
    if (script_.open_result != ERROR_SUCCESS) return script_.open_result;
    handle = next_handle_++;
    open_.push_back(handle);
    return ERROR_SUCCESS;
}

std::uint32_t RecordedWlan::enum_interfaces(WlanHandle handle, std::optional<std::vector<WlanInterfaceInfo>>& list) {
    std::lock_guard lock(mutex_);
    record({WlanCall::Kind::enumerate, handle});
    if (std::find(open_.begin(), open_.end(), handle) == open_.end()) return ERROR_INVALID_PARAMETER;
    if (script_.enum_result != ERROR_SUCCESS) return script_.enum_result;
    if (script_.null_list) {
        list.reset();
    } else {
        list = script_.interfaces;
    }
    return ERROR_SUCCESS;
}

std::uint32_t RecordedWlan::set_interface(WlanHandle handle, const Guid& interface, std::uint32_t opcode,
                                          std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    record({WlanCall::Kind::set, handle, interface, opcode, {data.begin(), data.end()}});
    if (std::find(open_.begin(), open_.end(), handle) == open_.end()) return ERROR_INVALID_PARAMETER;
    auto result = script_.set_results.find({interface, opcode});
    return result == script_.set_results.end() ? ERROR_SUCCESS : result->second;
}

std::uint32_t RecordedWlan::close_handle(WlanHandle handle) {
    std::lock_guard lock(mutex_);
    record({WlanCall::Kind::close, handle});
    auto it = std::find(open_.begin(), open_.end(), handle);
    if (it == open_.end()) return ERROR_INVALID_PARAMETER;
    open_.erase(it);
    return ERROR_SUCCESS;
}

std::vector<WlanCall> RecordedWlan::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t RecordedWlan::open_handles() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

std::shared_ptr<Wlan> system_wlan() {
    static const auto wlan = std::make_shared<RecordedWlan>();
    return wlan;
}

}  // namespace ombrafell_stream::windows::stand_in
