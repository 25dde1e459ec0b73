/*
 * Implements the commands the front end calls. `Args` reads typed arguments from a call's JSON
 * object and throws `Refused` on a mismatch. `Dispatcher::invoke` finds the command, turns the
 * argument text into an object, and either runs an inline body in place or spawns a task body on
 * its executor. It turns every outcome into a `shell::Reply` through `reply`. `register_commands`
 * fills the dispatcher in a fixed order. Most commands wrap one job on the blocking pool that
 * makes a backend from `setup.backends` and calls it, and its core errors reach the front end
 * through `UiError::from`.
 */
#include "apps/ui/shell/commands.hpp"

#include <algorithm>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "apps/ui/shell/logging.hpp"
#include "apps/ui/shell/operations.hpp"
#include "apps/ui/shell/updates.hpp"
#include "core/controllers.hpp"
#include "core/error.hpp"
#include "core/net.hpp"
#include "core/own/network.hpp"
#include "core/pin.hpp"
#include "core/ports.hpp"
#include "core/settings.hpp"
#include "stream/files.hpp"
#include "stream/log.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_app::commands {
namespace {

using ombrafell_core::CoreError;
using ombrafell_core::Result;
namespace fs = std::filesystem;

// Names a value's JSON type for refusal texts. The three number kinds, and any other kind not
// listed, all read as "a number".
std::string_view json_type(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::string: return "a text";
        case nlohmann::json::value_t::array: return "a list";
        case nlohmann::json::value_t::object: return "an object";
        default: return "a number";
    }
}

// An explicit `setup.program` wins. Otherwise the path comes from the `/proc/self/exe` link, which
// on Linux names the running executable. A bare name with no parent, such as "app", is an Io error
// rather than an empty folder.
Result<fs::path> program_folder(const Setup& setup) {
    fs::path program;
    if (setup.program) {
        program = *setup.program;
    } else {
        std::error_code ec;
        program = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return CoreError::io(ec);
    }
    if (!program.has_parent_path()) return CoreError(ombrafell_core::error::Io{"the program's folder is unknown", {}});
    return program.parent_path();
}

// The file sits beside the program. For example, a program at /opt/x/bin/app is read from
// /opt/x/bin/licences/licences.json.
Result<std::string> read_licences(const Setup& setup) {
    const fs::path file = OMB_TRY(program_folder(setup)) / "licences" / "licences.json";
    auto text = ombrafell_stream::files::read_all(file);
    if (!text) return CoreError::io(text.error());
    // The content goes back as a JSON string, so text that is not UTF-8 fails here as an Io error.
    if (!ombrafell_stream::utf8::valid(text.value())) {
        return CoreError(ombrafell_core::error::Io{"stream did not contain valid UTF-8", {}});
    }
    return std::move(text).value();
}

}  // namespace

// For example, `{"level": 3}` for `log_ui` throws "invalid argument `level` for command `log_ui`:
// expected a text, got a number".
std::string Args::text(std::string_view name) const {
    const auto& v = value(name);
    if (!v.is_string()) throw refuse(name, fmt::format("expected a text, got {}", json_type(v)));
    return v.get<std::string>();
}

bool Args::boolean(std::string_view name) const {
    const auto& v = value(name);
    if (!v.is_boolean()) throw refuse(name, fmt::format("expected a boolean, got {}", json_type(v)));
    return v.get<bool>();
}

// `invoke` builds every `Args` only from a JSON object, so a lookup by key always applies here.
const nlohmann::json& Args::value(std::string_view name) const {
    auto it = object_.find(name);
    if (it == object_.end()) throw refuse(name, "the argument is missing");
    return *it;
}

// Returns the refusal rather than throwing it, so callers write `throw args.refuse(...)`. The
// command name comes from the call, so the text names both.
Refused Args::refuse(std::string_view name, std::string_view reason) const {
    return Refused{fmt::format("invalid argument `{}` for command `{}`: {}", name, command_, reason)};
}

// An error carries the `UiError`'s JSON text. A value is dumped compact on one line, and invalid
// UTF-8 inside strings is replaced rather than thrown.
shell::Reply reply(const Answer& answer) {
    if (!answer) return {shell::Reply::Kind::error, answer.error().json_text()};
    return {shell::Reply::Kind::value, answer.value().dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// Each add appends to `order_`, while the map assignment replaces any earlier body of the same
// name. Exactly one of the two bodies is set, and `invoke` picks the inline path by whether
// `run_inline` is set.
void Dispatcher::add_inline(std::string name, InlineBody body) {
    order_.emplace_back(name, true);
    commands_[std::move(name)] = Command{std::move(body), nullptr};
}

void Dispatcher::add_task(std::string name, TaskBody body) {
    order_.emplace_back(name, false);
    commands_[std::move(name)] = Command{nullptr, std::move(body)};
}

std::vector<std::pair<std::string, bool>> Dispatcher::names() const { return order_; }

// Unknown names are refused before the argument text is even parsed.
void Dispatcher::invoke(std::string_view name, std::string_view args, shell::Resolver resolve) const {
    auto it = commands_.find(name);
    if (it == commands_.end()) {
        resolve({shell::Reply::Kind::refused, fmt::format("command {} not found", name)});
        return;
    }
    // Parsed without exceptions. A malformed text yields a value that is not an object, and the
    // check below refuses it.
    auto object = nlohmann::json::parse(args, nullptr, false);
    if (object.is_null() && args.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        object = nlohmann::json::object();
    }
    // Arrays, numbers, strings and unparsable text all end here, for example `[1]` or `oops`.
    if (!object.is_object()) {
        resolve({shell::Reply::Kind::refused,
                 fmt::format("invalid arguments for command `{}`: expected a JSON object", name)});
        return;
    }
    Args call(std::string(name), std::move(object));
    const Command& command = it->second;
    // An inline body runs on the caller's thread. Only `Refused` is turned into a refused reply
    // here.
    if (command.run_inline) {
        try {
            resolve(reply(command.run_inline(call)));
        } catch (const Refused& refused) {
            resolve({shell::Reply::Kind::refused, refused.text});
        }
        return;
    }
    // The count rises before the spawn, so `unanswered()` includes the call from hand-off until
    // after its resolver has run.
    unanswered_->fetch_add(1);
    asio::co_spawn(
        tasks_,
        [body = command.run_task, call = std::move(call)]() mutable -> asio::awaitable<shell::Reply> {
            try {
                co_return reply(co_await body(std::move(call)));
            } catch (const Refused& refused) {
                co_return shell::Reply{shell::Reply::Kind::refused, refused.text};
            }
        },
        [resolve = std::move(resolve), unanswered = unanswered_](std::exception_ptr failure, shell::Reply answer) {
            if (failure) {
                std::string text = "the command's task failed";
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    text += ": ";
                    text += e.what();
                } catch (...) {
                }
                answer = reply(UiError::internal(std::move(text)));
            }
            resolve(std::move(answer));
            // The handler holds its own `shared_ptr` to the counter, so the decrement stays valid
            // even if the `Dispatcher` is gone by then.
            unanswered->fetch_sub(1);
        });
}

// Found by argument-dependent lookup, so `Json(app_info())` in `register_commands` builds
// `{"version": ..., "demo": false}`.
void to_json(Json& out, const AppInfo& info) {
    out = Json::object();
    out["version"] = info.version;
    out["demo"] = info.demo;
}

AppInfo app_info() { return AppInfo{OMBRAFELL_VERSION, false}; }

// A core failure is logged by `UiError::from`. The file's text is answered as one JSON string and
// is not parsed.
Answer licences(const Setup& setup) {
    auto text = read_licences(setup);
    if (!text) return UiError::from(std::move(text).error());
    return Json(std::move(text).value());
}

// Only one rule is listed, the streaming port, wrapped in a one-element list.
Json router_ports() {
    Json out = Json::object();
    out["streaming"] = Json::array({Json(ombrafell_core::ports::streaming())});
    return out;
}

namespace {

namespace logs = ombrafell_stream::logging;
namespace settings = ombrafell_core::settings;
using ombrafell_core::backend::Consent;
using ombrafell_core::backend::HostAddress;
using ombrafell_core::error::Kind;
using ombrafell_core::pin::Pin;

// The log target of every line this file writes.
constexpr const char* target = "ombrafell_app::commands";
// How long a guest's pairing attempt may take.
constexpr std::chrono::seconds pair_limit{180};

// The answer of commands that have no value to give.
Json null() { return Json(nullptr); }

// An answer that is ready at once, as a task's answer.
asio::awaitable<Answer> ready(Answer answer) { co_return answer; }

// Runs `work` as the command's one blocking job and answers its result.
template <class Work>
asio::awaitable<Answer> run_job(asio::any_io_executor pool, Work work) {
    co_return co_await blocking(std::move(pool), std::move(work));
}

// A command whose whole work is one blocking job, which `make` builds from the call's
// arguments (reading them may refuse the call).
template <class Make>
TaskBody job(const Setup& setup, Make make) {
    // `make` runs once per call, on the task, with that call's arguments. A `Refused` it throws is
    // caught by `invoke`'s coroutine. `run_job` then gives the work a name before it reaches
    // `blocking`, as `blocking` asks.
    return [pool = setup.pool, make = std::move(make)](Args args) { return run_job(pool, make(args)); };
}

// A list argument whose elements are all texts.
std::vector<std::string> texts(const Args& args, std::string_view name) {
    // An empty list is accepted and gives an empty vector. A single element that is not text
    // refuses the whole argument.
    const auto& value = args.value(name);
    if (!value.is_array()) throw args.refuse(name, "expected a list of texts");
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) throw args.refuse(name, "expected a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The list as it reads in a log line: ["a", "b"].
std::string list_text(const std::vector<std::string>& items) {
    // An empty list reads "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += ombrafell_core::error::quoted(items[i]);
    }
    return out + "]";
}

// The block ends the host object's life before its data folder is deleted. An `unsupported`
// removal is passed over and deletion goes on. Any other removal error stops the command before
// any file is touched.
Result<Json> remove_from_pc(const backends::Source& backends) {
    {
        auto host = OMB_TRY(backends.host());
        auto removed = host->remove();
        if (!removed && removed.error().kind() != Kind::unsupported) return std::move(removed).error();
    }
    const fs::path folder = OMB_TRY(backends.data_dir());
    std::error_code ec;
    const bool exists = fs::exists(folder, ec);
    if (ec) return CoreError::io(ec);
    // A folder that is already gone is not an error, so a repeated call still answers null.
    if (exists) {
        fs::remove_all(folder, ec);
        if (ec) return CoreError::io(ec);
    }
    return null();
}

// Runs in the task itself, not on the blocking pool. An unknown action is an `internal` error, not
// a refusal.
Answer network_action(std::string_view action) {
    if (action == "check-public-ip") {
        ombrafell_core::own::network::check_public_ip();
    } else if (action == "retry-forwarding") {
        ombrafell_core::own::network::retry_forwarding();
    } else {
        return UiError::internal("Unknown network action");
    }
    return null();
}

// The set-up with the consents given so far: the first consent that was not given is the
// one the front end asks for next.
Answer prepare_host(const backends::Source& backends, bool direct, const std::vector<std::string>& approved) {
    auto folder = backends.data_dir();
    if (!folder) return UiError::from(std::move(folder).error());
    // The host's controller choice comes from the saved settings.
    const auto controllers = settings::Settings::load(folder.value()).host_controllers;
    auto host = backends.host();
    if (!host) return UiError::from(std::move(host).error());
    std::optional<Consent> refused;
    // Answers yes for every consent whose front-end id is in `approved`. It records only the first
    // consent it has to refuse. For example, with `approved` empty and the driver step asked
    // first, `refused` becomes the driver consent.
    auto consent = [&approved, &refused](const Consent& asked) {
        if (std::find(approved.begin(), approved.end(), error::consent_id(asked)) != approved.end()) return true;
        if (!refused) refused = asked;
        return false;
    };
    auto prepared = host.value()->prepare(direct, controllers, consent);
    if (prepared) return null();
    // A denial with a recorded consent becomes `needs-consent` carrying that consent's id, for
    // example "install-driver". The front end can then call again with that id added to
    // `approved`. A denial that this callback never saw falls back to a generic `consent-denied`
    // through `UiError::from`.
    if (prepared.error().kind() == Kind::consent_denied) {
        if (refused) return UiError::needs_consent(*refused);
        return UiError::from(CoreError(ombrafell_core::error::ConsentDenied{"an action needing consent"}));
    }
    return UiError::from(std::move(prepared).error());
}

asio::awaitable<Answer> host_prepare(Setup setup, bool direct, std::vector<std::string> approved) {
    logs::info(target, "preparing to host", {logs::field("direct", direct), logs::field("approved", list_text(approved))});
    // `setup.backends` is copied into the job so the job does not depend on `setup` while it runs
    // on the pool. The lambda is named before `co_await`, as `blocking` asks.
    auto work = [backends = setup.backends, direct, approved = std::move(approved)]() {
        return prepare_host(backends, direct, approved);
    };
    Answer done = co_await blocking(setup.pool, std::move(work));
    if (done) {
        logs::info(target, "ready to host");
    } else {
        // Core failures inside the job have already been logged once by `UiError::from`. This line
        // adds the command's own INFO line with the final code.
        logs::info(target, "not ready to host",
                  {logs::field("code", done.error().code), logs::field("message", done.error().message)});
    }
    co_return done;
}

// The address is parsed first, so an invalid address fails before any backend is made.
Result<Json> join_check(const backends::Source& backends, const std::string& address) {
    const auto host = OMB_TRY(HostAddress::parse(address));
    auto client = OMB_TRY(backends.client());
    OMB_TRY(client->prepare());
    const bool paired = OMB_TRY(client->is_paired(host));
    const fs::path folder = OMB_TRY(backends.data_dir());
    // The host is always remembered. Its paired mark is set or cleared to match what the client
    // reported, so settings follow the engine. The answer is that same boolean.
    OMB_TRY(settings::Settings::update(folder, [&](settings::Settings& s) {
        s.remember_host(host);
        if (paired) {
            s.mark_paired(host);
        } else {
            s.forget_paired(host);
        }
    }));
    return Json(paired);
}

Result<Json> join_pair(const backends::Source& backends, const std::string& address, const std::string& pin,
                       const CancelToken& token) {
    const auto host = OMB_TRY(HostAddress::parse(address));
    // Both address and PIN are parsed before a client exists. Pairing is bounded by `pair_limit`
    // (180 s) and by `token`.
    const auto digits = OMB_TRY(Pin::parse(pin));
    auto client = OMB_TRY(backends.client());
    OMB_TRY(client->prepare());
    OMB_TRY(client->pair(host, digits, pair_limit, token));
    const fs::path folder = OMB_TRY(backends.data_dir());
    // Settings mark the host paired only after `pair` succeeded. A failed or cancelled pairing
    // leaves them as they were.
    OMB_TRY(settings::Settings::update(folder, [&](settings::Settings& s) { s.mark_paired(host); }));
    return null();
}

Answer settings_set(const backends::Source& backends, settings::Settings chosen) {
    // The display name is cleaned before anything is checked. Only the stream settings are
    // validated, and the first broken rule is answered as `invalid-settings` without saving.
    if (chosen.display_name) chosen.display_name = settings::clean_name(*chosen.display_name);
    if (auto broken = chosen.stream.validate()) return UiError::invalid_settings(std::move(*broken));
    auto folder = backends.data_dir();
    if (!folder) return UiError::from(std::move(folder).error());
    auto saved = chosen.save(folder.value());
    if (!saved) return UiError::from(std::move(saved).error());
    return null();
}

// A call of one host backend operation; its value as JSON.
template <class Call>
auto with_host(const Setup& setup, Call call) {
    // Each run makes a fresh host. A failure to make it is returned before `call` runs.
    return [backends = setup.backends, call = std::move(call)]() -> Result<Json> {
        auto host = OMB_TRY(backends.host());
        return call(*host);
    };
}

}  // namespace

// One line per command, in the order the front end's table gives them.
void register_commands(Dispatcher& d, const Setup& setup) {
    using ombrafell_core::backend::HostBackend;
    // Inline commands answer in place on the dispatcher's caller. The others go through
    // `add_task`, mostly as `job`s on `setup.pool`.
    d.add_inline("app_info", [](const Args&) -> Answer { return Json(app_info()); });
    d.add_inline("log_ui", [](const Args& args) -> Answer {
        const std::string level = args.text("level");
        const std::string message = args.text("message");
        logging::log_ui(level, message);
        return null();
    });
    d.add_inline("licences", [setup](const Args&) { return licences(setup); });
    // The call's arguments are ignored. The work keeps its own copy of the backend source.
    d.add_task("remove_from_pc", job(setup, [b = setup.backends](const Args&) { return [b] { return remove_from_pc(b); }; }));
    d.add_task("local_addresses", job(setup, [](const Args&) {
        return []() -> Result<Json> { return Json(OMB_TRY(ombrafell_core::net::guest_reachable_addresses())); };
    }));
    d.add_task("host_status", job(setup, [setup](const Args&) {
        return with_host(setup, [](HostBackend& h) -> Result<Json> { return Json(OMB_TRY(h.status())); });
    }));
    // Not a `job`: `ready` wraps an answer computed at once in the task. A missing `action` is
    // refused through the task's `try`.
    d.add_task("host_network_action", [](Args args) { return ready(network_action(args.text("action"))); });
    d.add_task("host_prepare", [setup](Args args) {
        const bool direct = args.boolean("direct");
        // Both arguments are read before `host_prepare`'s coroutine starts, so a bad argument
        // refuses the call before anything is logged.
        return host_prepare(setup, direct, texts(args, "approved"));
    });
    d.add_inline("host_start_pairing", [setup](const Args&) { return start_pairing(setup); });
    d.add_inline("host_stop_pairing", [setup](const Args&) -> Answer {
        setup.state->cancel();
        return null();
    });
    d.add_task("host_answer_guest", job(setup, [setup](const Args& args) {
        return with_host(setup, [allow = args.boolean("allow")](HostBackend& h) -> Result<Json> {
            OMB_TRY(h.answer_guest(allow));
            return null();
        });
    }));
    d.add_task("host_guests", job(setup, [setup](const Args&) {
        return with_host(setup, [](HostBackend& h) -> Result<Json> { return Json(OMB_TRY(h.guests())); });
    }));
    d.add_task("host_remove_guest", job(setup, [setup](const Args& args) {
        return with_host(setup, [id = args.text("id")](HostBackend& h) -> Result<Json> {
            OMB_TRY(h.remove_guest(id));
            return null();
        });
    }));
    // The state is cancelled as soon as the call is read, before the blocking `stop` job reaches
    // the pool.
    d.add_task("host_stop", job(setup, [setup](const Args&) {
        setup.state->cancel();
        return with_host(setup, [](HostBackend& h) -> Result<Json> {
            OMB_TRY(h.stop());
            return null();
        });
    }));
    d.add_task("join_check", job(setup, [b = setup.backends](const Args& args) {
        return [b, address = args.text("address")] { return join_check(b, address); };
    }));
    d.add_task("join_pair", job(setup, [setup](const Args& args) {
        // Both texts are read before `restart()` runs in the capture, so a refused call leaves the
        // state untouched. The token is taken on the task, before the job is posted.
        std::string address = args.text("address");
        std::string pin = args.text("pin");
        return [b = setup.backends, address = std::move(address), pin = std::move(pin),
                token = setup.state->restart()] { return join_pair(b, address, pin, token); };
    }));
    d.add_inline("join_stream", [setup](const Args& args) { return start_join(setup, args.text("address")); });
    // Cancels the same state whose token `join_pair` took from `restart()`.
    d.add_inline("join_cancel", [setup](const Args&) -> Answer {
        setup.state->cancel();
        return null();
    });
    d.add_task("controllers_list", job(setup, [](const Args&) {
        return []() -> Result<Json> { return Json(OMB_TRY(ombrafell_core::controllers::connected())); };
    }));
    d.add_inline("router_ports", [](const Args&) -> Answer { return router_ports(); });
    d.add_task("settings_get", job(setup, [b = setup.backends](const Args&) {
        return [b]() -> Result<Json> { return Json(settings::Settings::load(OMB_TRY(b.data_dir()))); };
    }));
    d.add_task("settings_set", job(setup, [b = setup.backends](const Args& args) {
        // The argument is serialized again and handed to `Settings::parse`. A parse failure is
        // refused with the parser's message before any job is posted.
        auto chosen = settings::Settings::parse(args.value("settings").dump());
        if (!chosen) throw args.refuse("settings", chosen.error().message());
        return [b, chosen = std::move(chosen).value()] { return settings_set(b, chosen); };
    }));
    // The update commands are added after all of these, so they come last in `names()`.
    updates::register_commands(d, setup.updates);
}

}  // namespace ombrafell_app::commands
