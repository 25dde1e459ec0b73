// Scripted stand-ins for the host and client backends: PIN answers and host statuses in
// sequence, set-up steps that ask for consent, failures, delays and hooks per operation on
// demand, and a record of every call with the name of the thread that made it. Every backend
// object made from one `BackendDouble` follows the same script.
#pragma once

#include <pthread.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/ui/shell/backends.hpp"
#include "core/backend.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_app_test {

namespace backend = ombrafell_core::backend;
using ombrafell_core::CoreError;
using ombrafell_core::Result;
using ombrafell_core::Status;

// Keeps all scripts and records in one State held by shared_ptr. Every Host and Client it makes
// shares that State, so tests can change the script while backend threads run, and calls from
// those threads are recorded in the same place.
class BackendDouble {
public:
    struct Call {
        std::string what;
        std::string thread;  // the calling thread's name
    };
    // How a stream run ends.
    enum class Stream { closes, runs_until_cancelled };

    // The data folder is a subfolder, not yet created, of a temporary directory the double owns.
    BackendDouble() : state_(std::make_shared<State>()) { state_->folder = std::filesystem::path(dir_.path()) / "Ombrafell"; }
    // After shut, later factory calls fail, while backends already made keep running on the shared
    // state.
    ~BackendDouble() { shut(); }

    // What the backends and the data folder come from.
    ombrafell_app::backends::Source source() const {
        ombrafell_app::backends::Source s;
        auto state = state_;
        // Each factory checks shut first, then records "host made" or "client made" and gives the
        // new backend its own share of the state.
        s.host = [state]() -> Result<std::unique_ptr<backend::HostBackend>> {
            if (auto missing = state->no_folder()) return *missing;
            state->record("host made");
            return std::unique_ptr<backend::HostBackend>(std::make_unique<Host>(state));
        };
        s.client = [state]() -> Result<std::unique_ptr<backend::ClientBackend>> {
            if (auto missing = state->no_folder()) return *missing;
            state->record("client made");
            return std::unique_ptr<backend::ClientBackend>(std::make_unique<Client>(state));
        };
        s.data_dir = [state]() -> Result<std::filesystem::path> {
            if (auto missing = state->no_folder()) return *missing;
            return state->folder;
        };
        return s;
    }
    // The app data folder the source gives (not made).
    std::filesystem::path folder() const { return state_->folder; }

    // The answers to PIN offers, one per offer, the last one again and again.
    void offers(std::vector<Result<backend::PinOfferState>> answers) {
        std::lock_guard lock(state_->mutex);
        state_->offers = std::move(answers);
        // Resets the count so that the next offer gets the first of the new answers.
        state_->offered = 0;
    }
    // The status answered from now on; `once` answers it to the next request only.
    void status(Result<backend::HostStatus> status) {
        std::lock_guard lock(state_->mutex);
        state_->status = std::move(status);
    }
    void status_once(Result<backend::HostStatus> status) {
        std::lock_guard lock(state_->mutex);
        // Queued answers come before the standing status, first in first out.
        state_->status_once.push_back(std::move(status));
    }
    void guests(std::vector<backend::Guest> guests) {
        std::lock_guard lock(state_->mutex);
        state_->guests = std::move(guests);
    }
    // The set-up steps `prepare` finds missing, asked about in this order.
    void missing(std::vector<backend::Consent::Step> steps) {
        std::lock_guard lock(state_->mutex);
        state_->missing = std::move(steps);
    }
    void paired(bool paired) {
        std::lock_guard lock(state_->mutex);
        state_->paired = paired;
    }
    void stream(Stream how) {
        std::lock_guard lock(state_->mutex);
        state_->stream = how;
    }
    // The operation (a method name) fails with `error` from now on.
    void fail(const std::string& operation, CoreError error) {
        std::lock_guard lock(state_->mutex);
        // insert_or_assign replaces any earlier failure for the same operation. Host and Client
        // both use the operation name "prepare", so one failure affects both.
        state_->failures.insert_or_assign(operation, std::move(error));
    }
    // The operation takes this long.
    void delay(const std::string& operation, std::chrono::nanoseconds delay) {
        std::lock_guard lock(state_->mutex);
        state_->delays[operation] = delay;
    }
    // Runs `hook` inside each call of the operation, before it answers.
    void on(const std::string& operation, std::function<void()> hook) {
        std::lock_guard lock(state_->mutex);
        // A later hook for the same operation replaces the earlier one.
        state_->hooks[operation] = std::move(hook);
    }
    // No data folder from now on: every backend and the folder fail with `NoDataDir`.
    void shut() {
        std::lock_guard lock(state_->mutex);
        state_->shut = true;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(state_->mutex);
        // Returns a copy taken under the lock, so callers may read it while backend threads keep
        // recording.
        return state_->calls;
    }
    // The options of every stream run, in order.
    std::vector<backend::StreamOptions> streamed() const {
        std::lock_guard lock(state_->mutex);
        return state_->streamed;
    }
    // The calls whose text starts with `prefix`.
    std::vector<std::string> calls(const std::string& prefix) const {
        // A prefix match: calls("offer_pin") returns every "offer_pin <digits> <name>" record.
        std::vector<std::string> out;
        for (const auto& c : calls()) {
            if (c.what.rfind(prefix, 0) == 0) out.push_back(c.what);
        }
        return out;
    }

private:
    // All members are guarded by mutex, but the lock is not held while a call sleeps or runs its
    // hook.
    struct State {
        std::mutex mutex;
        std::filesystem::path folder;
        bool shut = false;
        // The default script answers waiting to every offer.
        std::vector<Result<backend::PinOfferState>> offers{backend::PinOfferState::waiting()};
        std::size_t offered = 0;
        Result<backend::HostStatus> status = backend::HostStatus{};
        std::deque<Result<backend::HostStatus>> status_once;
        std::vector<backend::Guest> guests;
        std::vector<backend::Consent::Step> missing;
        bool paired = false;
        Stream stream = Stream::closes;
        std::map<std::string, CoreError> failures;
        std::map<std::string, std::chrono::nanoseconds> delays;
        std::map<std::string, std::function<void()>> hooks;
        std::vector<Call> calls;
        std::vector<backend::StreamOptions> streamed;

        std::optional<CoreError> no_folder() {
            std::lock_guard lock(mutex);
            if (!shut) return std::nullopt;
            return CoreError(ombrafell_core::error::NoDataDir{});
        }
        void record(std::string what) {
            char name[16] = {};
            // Thread names fit in 16 bytes, terminator included, so the buffer holds any name. The
            // name is read before the lock is taken.
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lock(mutex);
            calls.push_back({std::move(what), name});
        }
        // Records the call, then waits, runs the hook and gives the failure set for it.
        std::optional<CoreError> enter(const std::string& operation, const std::string& what) {
            record(what);
            std::chrono::nanoseconds wait{0};
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex);
                if (auto it = delays.find(operation); it != delays.end()) wait = it->second;
                if (auto it = hooks.find(operation); it != hooks.end()) hook = it->second;
            }
            if (wait.count() > 0) std::this_thread::sleep_for(wait);
            if (hook) hook();
            std::lock_guard lock(mutex);
            if (auto it = failures.find(operation); it != failures.end()) return it->second;
            return std::nullopt;
        }
    };

    // Each method records its call through enter and returns the scripted failure if one is set,
    // otherwise its scripted answer.
    class Host final : public backend::HostBackend {
    public:
        explicit Host(std::shared_ptr<State> state) : s_(std::move(state)) {}
        ~Host() override { s_->record("host dropped"); }

        Status prepare(bool direct, backend::ControllerEmulation controllers, const ConsentCallback& consent) override {
            if (auto e = s_->enter("prepare", "prepare direct=" + std::string(direct ? "true" : "false") +
                                                  " controllers=" +
                                                  std::string(ombrafell_core::words::word(controllers)))) {
                return *e;
            }
            std::vector<backend::Consent::Step> missing;
            {
                std::lock_guard lock(s_->mutex);
                missing = s_->missing;
            }
            // Asks consent for each missing step in order; the first refusal ends prepare with
            // ConsentDenied naming that step. "set-up ran" is recorded only when every step is
            // granted.
            for (auto step : missing) {
                if (!consent(backend::Consent{step, true})) {
                    return CoreError(ombrafell_core::error::ConsentDenied{
                        step == backend::Consent::Step::driver ? "installing the gamepad driver"
                                                               : "adding the firewall rule"});
                }
            }
            s_->record("set-up ran");
            return {};
        }
        Result<backend::HostStatus> status() override {
            if (auto e = s_->enter("status", "status")) return *e;
            std::lock_guard lock(s_->mutex);
            // A queued one-off status is answered and removed before the standing status is used.
            if (!s_->status_once.empty()) {
                auto once = std::move(s_->status_once.front());
                s_->status_once.pop_front();
                return once;
            }
            return s_->status;
        }
        Result<backend::PinOfferState> offer_pin(const backend::Pin& pin, const std::string& guest_name) override {
            if (auto e = s_->enter("offer_pin", "offer_pin " + pin.digits() + " " + guest_name)) return *e;
            std::lock_guard lock(s_->mutex);
            // offered counts every offer, and min clamps the index to the last answer: with three
            // answers, the fourth and later offers get index 2.
            const auto i = std::min(s_->offered++, s_->offers.size() - 1);
            return s_->offers[i];
        }
        Status answer_guest(bool allow) override {
            if (auto e = s_->enter("answer_guest", allow ? "answer_guest true" : "answer_guest false")) return *e;
            return {};
        }
        Result<std::vector<backend::Guest>> guests() override {
            if (auto e = s_->enter("guests", "guests")) return *e;
            std::lock_guard lock(s_->mutex);
            return s_->guests;
        }
        Status remove_guest(const std::string& id) override {
            if (auto e = s_->enter("remove_guest", "remove_guest " + id)) return *e;
            return {};
        }
        Status stop() override {
            if (auto e = s_->enter("stop", "stop")) return *e;
            return {};
        }
        Status remove() override {
            if (auto e = s_->enter("remove", "remove")) return *e;
            return {};
        }

    private:
        std::shared_ptr<State> s_;
    };

    // Same pattern as Host; its prepare shares the "prepare" name for failures, delays and hooks.
    class Client final : public backend::ClientBackend {
    public:
        explicit Client(std::shared_ptr<State> state) : s_(std::move(state)) {}
        ~Client() override { s_->record("client dropped"); }

        Status prepare() override {
            if (auto e = s_->enter("prepare", "client prepare")) return *e;
            return {};
        }
        Result<bool> is_paired(const backend::HostAddress& host) override {
            if (auto e = s_->enter("is_paired", "is_paired " + host.text())) return *e;
            std::lock_guard lock(s_->mutex);
            return s_->paired;
        }
        Status pair(const backend::HostAddress& host, const backend::Pin& pin, std::chrono::nanoseconds limit,
                    const backend::CancelToken&) override {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            if (auto e = s_->enter("pair", "pair " + host.text() + " " + pin.digits() + " " +
                                               std::to_string(seconds) + "s")) {
                return *e;
            }
            return {};
        }
        Result<bool> stream(const backend::HostAddress& host, const backend::StreamOptions& options,
                            const backend::CancelToken& cancel) override {
            {
                std::lock_guard lock(s_->mutex);
                // Options are stored before enter, so a stream that fails still records them.
                s_->streamed.push_back(options);
            }
            if (auto e = s_->enter("stream", "stream " + host.text())) return *e;
            Stream how;
            {
                std::lock_guard lock(s_->mutex);
                how = s_->stream;
            }
            // closes answers false at once; runs_until_cancelled polls the token every 5 ms and
            // answers true once it is cancelled.
            if (how == Stream::closes) return false;
            while (!cancel.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return true;
        }

    private:
        std::shared_ptr<State> s_;
    };

    // dir_ is declared before state_, so it already exists when the constructor body reads its
    // path.
    ombrafell_test::TempDir dir_;
    std::shared_ptr<State> state_;
};

}  // namespace ombrafell_app_test
