#include "apps/ui/shell/commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "apps/ui/shell/logging.hpp"
#include "apps/ui/shell/updates.hpp"
#include "core/error.hpp"
#include "core/ports.hpp"
#include "stream/files.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_app::commands {
namespace {

using ombrafell_core::CoreError;
using ombrafell_core::Result;
namespace fs = std::filesystem;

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

Result<std::string> read_licences(const Setup& setup) {
    const fs::path file = OMB_TRY(program_folder(setup)) / "licences" / "licences.json";
    auto text = ombrafell_stream::files::read_all(file);
    if (!text) return CoreError::io(text.error());
    if (!ombrafell_stream::utf8::valid(text.value())) {
        return CoreError(ombrafell_core::error::Io{"stream did not contain valid UTF-8", {}});
    }
    return std::move(text).value();
}

}  // namespace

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

const nlohmann::json& Args::value(std::string_view name) const {
    auto it = object_.find(name);
    if (it == object_.end()) throw refuse(name, "the argument is missing");
    return *it;
}

Refused Args::refuse(std::string_view name, std::string_view reason) const {
    return Refused{fmt::format("invalid argument `{}` for command `{}`: {}", name, command_, reason)};
}

shell::Reply reply(const Answer& answer) {
    if (!answer) return {shell::Reply::Kind::error, answer.error().json_text()};
    return {shell::Reply::Kind::value, answer.value().dump(-1, ' ', false, Json::error_handler_t::replace)};
}

void Dispatcher::add_inline(std::string name, InlineBody body) {
    commands_[std::move(name)] = Command{std::move(body), nullptr};
}

void Dispatcher::add_task(std::string name, TaskBody body) {
    commands_[std::move(name)] = Command{nullptr, std::move(body)};
}

void Dispatcher::invoke(std::string_view name, std::string_view args, shell::Resolver resolve) const {
    auto it = commands_.find(name);
    if (it == commands_.end()) {
        resolve({shell::Reply::Kind::refused, fmt::format("command {} not found", name)});
        return;
    }
    auto object = nlohmann::json::parse(args, nullptr, false);
    if (object.is_null() && args.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        object = nlohmann::json::object();
    }
    if (!object.is_object()) {
        resolve({shell::Reply::Kind::refused,
                 fmt::format("invalid arguments for command `{}`: expected a JSON object", name)});
        return;
    }
    Args call(std::string(name), std::move(object));
    const Command& command = it->second;
    if (command.run_inline) {
        try {
            resolve(reply(command.run_inline(call)));
        } catch (const Refused& refused) {
            resolve({shell::Reply::Kind::refused, refused.text});
        }
        return;
    }
    asio::co_spawn(
        tasks_,
        [body = command.run_task, call = std::move(call)]() mutable -> asio::awaitable<shell::Reply> {
            try {
                co_return reply(co_await body(std::move(call)));
            } catch (const Refused& refused) {
                co_return shell::Reply{shell::Reply::Kind::refused, refused.text};
            }
        },
        [resolve = std::move(resolve)](std::exception_ptr failure, shell::Reply answer) {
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
        });
}

Json app_info() {
    Json out = Json::object();
    out["version"] = OMBRAFELL_VERSION;
    out["demo"] = false;
    return out;
}

Answer licences(const Setup& setup) {
    auto text = read_licences(setup);
    if (!text) return UiError::from(std::move(text).error());
    return Json(std::move(text).value());
}

Json router_ports() {
    Json out = Json::object();
    out["streaming"] = Json::array({Json(ombrafell_core::ports::streaming())});
    return out;
}

void register_commands(Dispatcher& dispatcher, const Setup& setup) {
    dispatcher.add_inline("app_info", [](const Args&) -> Answer { return app_info(); });
    dispatcher.add_inline("log_ui", [](const Args& args) -> Answer {
        const std::string level = args.text("level");
        const std::string message = args.text("message");
        logging::log_ui(level, message);
        return Json(nullptr);
    });
    dispatcher.add_inline("licences", [setup](const Args&) { return licences(setup); });
    dispatcher.add_inline("router_ports", [](const Args&) -> Answer { return router_ports(); });
    updates::register_commands(dispatcher, setup.updates);
}

}  // namespace ombrafell_app::commands
