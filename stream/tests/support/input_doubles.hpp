// Scripted stand-ins of the desktop for injection tests: a SendInput that records every
// record, a desktop topology read from a script, and a clock that moves only when told.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "stream/windows/stand_in/desktop_topology.hpp"
#include "stream/windows/stand_in/send_input.hpp"

namespace ombrafell_test {

// Each send_input call is kept whole and in order behind one mutex, so injection code may call it
// from any thread while the test reads calls().
class RecordingSendInput final : public ombrafell_stream::windows::stand_in::SendInput {
public:
    struct Call {
        std::uint32_t count = 0;
        int size = 0;
        std::vector<ombrafell_stream::windows::stand_in::Input> inputs;
    };

    // Copies the count records the pointer covers; with refuse on it still records the call but
    // returns 0, like a SendInput that injected nothing.
    std::uint32_t send_input(std::uint32_t count, const ombrafell_stream::windows::stand_in::Input* inputs,
                             int size) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{count, size, {inputs, inputs + count}});
        return refuse_ ? 0 : count;
    }
    void refuse(bool on) {
        std::lock_guard lock(mutex_);
        refuse_ = on;
    }
    // Returns a copy, so later calls do not change what the test holds.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    bool refuse_ = false;
};

class ScriptedTopology final : public ombrafell_stream::windows::stand_in::DesktopTopology {
public:
    using Adapters = std::vector<ombrafell_stream::windows::stand_in::AdapterOutputs>;

    void set(std::optional<Adapters> adapters, ombrafell_stream::windows::stand_in::VirtualScreen screen) {
        std::lock_guard lock(mutex_);
        adapters_ = std::move(adapters);
        screen_ = screen;
    }
    // Each call counts as a lookup, including ones that return none; virtual_screen() is not
    // counted.
    std::optional<Adapters> adapters() override {
        std::lock_guard lock(mutex_);
        ++lookups_;
        return adapters_;
    }
    ombrafell_stream::windows::stand_in::VirtualScreen virtual_screen() override {
        std::lock_guard lock(mutex_);
        return screen_;
    }
    int lookups() const {
        std::lock_guard lock(mutex_);
        return lookups_;
    }

private:
    mutable std::mutex mutex_;
    // Starts as an empty adapter list, not none, so a topology never set reads as present with no
    // adapters.
    std::optional<Adapters> adapters_ = Adapters{};
    ombrafell_stream::windows::stand_in::VirtualScreen screen_;
    int lookups_ = 0;
};

class FakeClock {
public:
    std::chrono::steady_clock::time_point now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    // Starts one hour past the steady clock's epoch and moves only through advance: two
    // advance(500ms) calls put now() at 1h + 1s.
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

}  // namespace ombrafell_test
