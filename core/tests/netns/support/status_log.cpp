/*
 * Records every network status change through the worker's status hook. The constructor installs a
 * callback that appends the status and its arrival time under mutex_ and wakes waiters, and the
 * destructor removes the callback. wait_for scans forward from a position as statuses arrive. The
 * readers copy the tail of the record, and states, forwarding and lookups turn those copies into
 * words.
 */
#include "core/tests/netns/support/status_log.hpp"

#include "core/words.hpp"

namespace ombrafell_test {

namespace network = ombrafell_core::own::network;
namespace words = ombrafell_core::words;

StatusLog::StatusLog() {
    // The callback captures this, so the destructor clears the hook with nullptr before the record
    // goes.
    network::test_hooks::on_status_change([this](const Status& s) {
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
        at_.push_back(Clock::now());
        heard_.notify_all();
    });
}

StatusLog::~StatusLog() { network::test_hooks::on_status_change(nullptr); }

std::optional<std::size_t> StatusLog::wait_for(const std::function<bool(const Status&)>& test, std::size_t from,
                                               std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // next lives outside the predicate, so each wake scans only the statuses added since the last
    // check, not the whole record again.
    std::size_t next = from;
    std::optional<std::size_t> found;
    // When limit passes with no match, found stays empty and the caller gets nothing.
    heard_.wait_for(lock, limit, [&] {
        for (; next < seen_.size(); ++next) {
            if (test(seen_[next])) {
                found = next;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::size_t StatusLog::size() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
}

std::vector<StatusLog::Status> StatusLog::statuses(std::size_t from) const {
    std::lock_guard lock(mutex_);
    // A from at or past the end gives an empty list rather than an iterator out of range.
    if (from >= seen_.size()) return {};
    return {seen_.begin() + static_cast<std::ptrdiff_t>(from), seen_.end()};
}

std::vector<StatusLog::Clock::time_point> StatusLog::times(std::size_t from) const {
    std::lock_guard lock(mutex_);
    if (from >= at_.size()) return {};
    return {at_.begin() + static_cast<std::ptrdiff_t>(from), at_.end()};
}

std::vector<std::string> StatusLog::states(std::size_t from) const {
    std::vector<std::string> out;
    for (const auto& s : statuses(from)) {
        out.push_back(std::string(words::word(s.lookup)) + "/" + std::string(words::word(s.forwarding)));
    }
    return out;
}

namespace {

// Keeps a word only when it differs from the one before: the words a, a, b, a give a, b, a.
template <class Word>
std::vector<std::string> without_repeats(const std::vector<StatusLog::Status>& seen, Word word) {
    std::vector<std::string> out;
    for (const auto& s : seen) {
        std::string w(word(s));
        if (out.empty() || out.back() != w) out.push_back(std::move(w));
    }
    return out;
}

}  // namespace

std::vector<std::string> StatusLog::forwarding(std::size_t from) const {
    return without_repeats(statuses(from), [](const Status& s) { return words::word(s.forwarding); });
}

std::vector<std::string> StatusLog::lookups(std::size_t from) const {
    return without_repeats(statuses(from), [](const Status& s) { return words::word(s.lookup); });
}

std::string show(const StatusLog::Status& status) {
    nlohmann::ordered_json j = status;
    return j.dump();
}

}  // namespace ombrafell_test
