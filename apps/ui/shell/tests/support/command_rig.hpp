// The commands as the page reaches them, over a shell double and a backend double: calls by
// name with JSON arguments, their answers waited for, and the events the page receives.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "apps/ui/shell/commands.hpp"
#include "apps/ui/shell/pool.hpp"
#include "apps/ui/shell/tests/support/backend_double.hpp"
#include "apps/ui/shell/tests/support/shell_double.hpp"
#include "apps/ui/shell/waits.hpp"
#include "stream/net/runtime.hpp"
#include "stream/tests/support/eventually.hpp"

namespace ombrafell_app_test {

using ombrafell_app::shell::Reply;

class CommandRig {
public:
    // Short waits, so the background work moves on quickly.
    static ombrafell_app::waits::Waits quick() {
        using namespace std::chrono_literals;
        return {.pin_valid = 60s, .pin_poll = 5ms, .watcher_poll = 10ms, .notice_shown = 6s};
    }

    explicit CommandRig(const ombrafell_app::waits::Waits& waits = quick())
        : shell(std::make_shared<ShellDouble>()), runtime_(2), dispatcher_(runtime_.executor()) {
        ombrafell_app::waits::set(waits);
        setup.program = std::filesystem::path(backends.folder()).parent_path() / "ombrafell-app";
        setup.app = shell;
        setup.backends = backends.source();
        setup.pool = pool_.executor();
        ombrafell_app::commands::register_commands(dispatcher_, setup);
    }
    ~CommandRig() {
        // Threads still running (a pairing loop, a stream) end at their next step.
        setup.state->cancel();
        backends.shut();
        // The jobs answer to the run-time's tasks: they end before it goes.
        EXPECT_TRUE(ombrafell_test::eventually([&] { return pool_.busy() == 0; })) << "blocking jobs still run";
    }

    // Calls the command and waits for its answer, from whichever thread it comes.
    Reply call(const std::string& name, const std::string& args = "{}") {
        auto answer = std::make_shared<Slot>();
        dispatcher_.invoke(name, args, [answer](Reply r) {
            std::lock_guard lock(answer->mutex);
            answer->reply = std::move(r);
        });
        const bool came = ombrafell_test::eventually([&] {
            std::lock_guard lock(answer->mutex);
            return answer->reply.has_value();
        });
        EXPECT_TRUE(came) << name << " never answered";
        std::lock_guard lock(answer->mutex);
        return answer->reply.value_or(Reply{Reply::Kind::refused, "no answer"});
    }
    // Calls the command without waiting; `answered` tells whether it has answered yet.
    void start(const std::string& id, const std::string& name, const std::string& args = "{}") {
        dispatcher_.invoke(name, args, [this, id](Reply r) {
            std::lock_guard lock(mutex_);
            answers_.insert_or_assign(id, std::move(r));
        });
    }
    std::optional<Reply> answered(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = answers_.find(id);
        if (it == answers_.end()) return std::nullopt;
        return it->second;
    }

    // The events so far as "name payload" lines.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : shell->events()) out.push_back(e.name + " " + e.payload);
        return out;
    }
    // Waits until `count` events have come.
    bool events_reach(std::size_t count) const {
        return ombrafell_test::eventually([&] { return shell->events().size() >= count; });
    }

    const ombrafell_app::commands::Dispatcher& dispatcher() const { return dispatcher_; }

    std::shared_ptr<ShellDouble> shell;
    BackendDouble backends;
    ombrafell_app::commands::Setup setup;

private:
    struct Slot {
        std::mutex mutex;
        std::optional<Reply> reply;
    };
    ombrafell_app::pool::Pool pool_;
    ombrafell_stream::net::runtime::Runtime runtime_;
    ombrafell_app::commands::Dispatcher dispatcher_;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> answers_;
};

}  // namespace ombrafell_app_test
