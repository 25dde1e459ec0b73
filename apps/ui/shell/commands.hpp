// The command surface the web front end invokes: dispatch by exact name, argument reading
// with the shell's own refusals, and the commands that need no backend.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/ui/shell/error.hpp"
#include "apps/ui/shell/shell.hpp"
#include "apps/ui/shell/state.hpp"
#include "stream/net/completion.hpp"
#include "stream/net/runtime.hpp"

namespace ombrafell_app::updates {
struct Context;
}

namespace ombrafell_app::commands {

using Json = nlohmann::ordered_json;
using error::UiError;
using error::UiResult;

// The shell refuses a call before the command runs: a missing or wrong-typed argument.
struct Refused {
    std::string text;
};

// The named arguments of one call. Each reader throws `Refused` when the argument is
// missing or of another JSON type.
class Args {
public:
    Args(std::string command, nlohmann::json object) : command_(std::move(command)), object_(std::move(object)) {}

    std::string text(std::string_view name) const;
    bool boolean(std::string_view name) const;
    // The argument as it came; `Refused` when missing.
    const nlohmann::json& value(std::string_view name) const;
    // A refusal of the named argument with the reason.
    Refused refuse(std::string_view name, std::string_view reason) const;

private:
    std::string command_;
    nlohmann::json object_;
};

using Answer = UiResult<Json>;
using InlineBody = std::function<Answer(const Args&)>;
using TaskBody = std::function<asio::awaitable<Answer>(Args)>;

// Finds a call's command by its exact name and answers through the call's resolver: inline
// commands in place (on the event-loop thread), the others as tasks on the run-time.
class Dispatcher {
public:
    explicit Dispatcher(asio::any_io_executor tasks) : tasks_(std::move(tasks)) {}

    void add_inline(std::string name, InlineBody body);
    void add_task(std::string name, TaskBody body);

    void invoke(std::string_view name, std::string_view args, shell::Resolver resolve) const;

    // The names in the order they were added, each with whether it runs inline.
    std::vector<std::pair<std::string, bool>> names() const;
    // Calls that run as tasks and have not answered yet.
    std::size_t unanswered() const { return unanswered_->load(); }

private:
    struct Command {
        InlineBody run_inline;
        TaskBody run_task;
    };
    asio::any_io_executor tasks_;
    std::shared_ptr<std::atomic<std::size_t>> unanswered_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::map<std::string, Command, std::less<>> commands_;
    std::vector<std::pair<std::string, bool>> order_;
};

// The reply that carries a command's outcome.
shell::Reply reply(const Answer& answer);

namespace detail {

// Runs one blocking job to its result; an exception becomes `internal`.
template <class F>
auto run_job(F& work) -> UiResult<typename std::invoke_result_t<F&>::value_type> {
    using T = typename std::invoke_result_t<F&>::value_type;
    try {
        auto result = work();
        if constexpr (std::is_same_v<typename decltype(result)::error_type, UiError>) {
            return result;
        } else if constexpr (std::is_void_v<T>) {
            if (!result) return UiError::from(std::move(result).error());
            return UiResult<T>();
        } else {
            if (!result) return UiError::from(std::move(result).error());
            return std::move(result).value();
        }
    } catch (const std::exception& e) {
        return UiError::internal(std::string("background task failed: ") + e.what());
    } catch (...) {
        return UiError::internal("background task failed: an exception of an unknown type");
    }
}

}  // namespace detail

// Runs `work` as one job on the blocking pool and gives its result: a `UiResult`, or a core
// `Result` whose error becomes a `UiError` through `UiError::from`. A job that ends by an
// exception (or cannot run) fails with `internal` "background task failed: " and its text.
// (Not a coroutine itself: the work is moved straight into the posted job.) Pass a named
// callable: g++ 12 moves a temporary lambda that captures by value into the coroutine frame
// wrongly when it appears inside the co_await expression.
template <class F>
auto blocking(asio::any_io_executor pool, F work)
    -> asio::awaitable<UiResult<typename std::invoke_result_t<F&>::value_type>> {
    using Outcome = UiResult<typename std::invoke_result_t<F&>::value_type>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [](auto handler, asio::any_io_executor pool, F work) {
            ombrafell_stream::net::detail::Completion<Outcome> done(std::move(handler));
            if (!pool) {
                done(Outcome(UiError::internal("background task failed: there is no pool for blocking work")));
                return;
            }
            asio::post(pool, [work = std::move(work), done = std::move(done)]() mutable {
                done(detail::run_job(work));
            });
        },
        asio::use_awaitable, std::move(pool), std::move(work));
}

// The answer of `app_info`: the app's version, and that this is no demonstration build.
struct AppInfo {
    std::string version;
    bool demo = false;
};
void to_json(Json& out, const AppInfo& info);  // {version, demo}

AppInfo app_info();
// The whole text of `licences/licences.json` in the program's folder.
Answer licences(const Setup& setup);
// The ports a router must forward: {"streaming": [rule]}.
Json router_ports();

// Registers the app's commands in their order. Commands that wait run their work on
// `setup.pool`.
void register_commands(Dispatcher& dispatcher, const Setup& setup);

}  // namespace ombrafell_app::commands
