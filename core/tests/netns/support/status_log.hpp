// The network worker's statuses as a test sees them: every change, in order, heard through
// the worker's status hook, so that a test asserts the sequence rather than sampling a
// state that may last only milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/own/network.hpp"

namespace ombrafell_test {

class StatusLog {
public:
    using Status = ombrafell_core::own::network::NetworkStatus;
    using Clock = std::chrono::steady_clock;

    // Hears every change from now on, until it goes.
    StatusLog();
    ~StatusLog();
    StatusLog(const StatusLog&) = delete;
    StatusLog& operator=(const StatusLog&) = delete;

    // Waits until a status that passes `test` has been heard at or after position `from`;
    // its position, or nothing after `limit`.
    std::optional<std::size_t> wait_for(const std::function<bool(const Status&)>& test, std::size_t from = 0,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));

    // How many statuses have been heard so far.
    std::size_t size() const;
    std::vector<Status> statuses(std::size_t from = 0) const;
    // When each was heard.
    std::vector<Clock::time_point> times(std::size_t from = 0) const;
    // "lookup/forwarding" of each status heard from `from` on.
    std::vector<std::string> states(std::size_t from = 0) const;
    // The forwarding words from `from` on, and the lookup words, each without repeats in a row.
    std::vector<std::string> forwarding(std::size_t from = 0) const;
    std::vector<std::string> lookups(std::size_t from = 0) const;

private:
    mutable std::mutex mutex_;
    std::condition_variable heard_;
    std::vector<Status> seen_;
    std::vector<Clock::time_point> at_;
};

// The status as one line of JSON, for failure messages.
std::string show(const StatusLog::Status& status);

}  // namespace ombrafell_test
