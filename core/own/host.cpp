/*
 * Runs the app's one shared engine server for hosting and turns its JSON replies into the
 * backend's status types. `prepare` asks consent for a missing driver or firewall rule, installs
 * them in one elevated run, then under `server_mutex` waits for any engine `stop` is still ending
 * and keeps, replaces or starts the server through `start_locked`. `status` and `sharing` find a
 * dead engine through `alive_locked`, which ends its network run once. Every wait for network
 * cleanup happens after the lock is let go. `stop` takes the server out under the lock and ends it
 * without the lock, counting itself in `servers_stopping` so that `prepare` waits.
 */
#include "core/own/host.hpp"

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/own/driver.hpp"
#include "core/own/network.hpp"
#include "core/settings.hpp"

namespace ombrafell_core::own::host {
namespace {

namespace fs = std::filesystem;
using process::Json;
using backend::ControllerEmulation;
using backend::PinOfferState;

// `args` are the options the engine was started with; `start_locked` compares them with fresh ones
// to decide between reuse and restart.
struct Running {
    process::Server server;
    std::vector<std::string> args;
    bool direct = false;
    // Its network run has been ended, as the engine was found gone.
    bool network_stopped = false;
};

// The one engine server of the app, shared by every `OwnHost`. Never destroyed: when the app
// ends while sharing, the engine ends by itself as its input closes, and threads still at
// work meanwhile find the server intact.
std::mutex& server_mutex = *new std::mutex;
// Empty when no server is held; `stop` swaps the server out, leaving it empty.
std::optional<Running>& server_running = *new std::optional<Running>;
// Servers that `stop` has taken out and is stopping without the lock, and the news that one
// has stopped; under `server_mutex`.
int& servers_stopping = *new int(0);
// Notified by `stop` after it lowers `servers_stopping`; `prepare` waits on it for the count to
// reach zero.
std::condition_variable& server_stopped = *new std::condition_variable;

// How long `stop` may take to end an engine: the reply to `quit`, then the engine's end.
constexpr auto stop_limit = process::Limits{}.request + process::Limits{}.end;

CoreError not_sharing() { return process::failed("this PC is not sharing right now"); }

// Null when `object` is not an object or lacks `name`, so the readers below treat a missing field
// and a field in a non-object the same way.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::string text_or(const Json& object, const char* name, std::string fallback) {
    const auto* v = member(object, name);
    return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
}

// Zero for a missing, non-integer, negative or too large value; for example a `height` of
// 5000000000 read as `uint32_t` is above 4294967295 and gives 0.
template <class T>
T count_or_zero(const Json& object, const char* name) {
    const auto* v = member(object, name);
    if (v == nullptr || !v->is_number_integer()) return 0;
    if (v->is_number_unsigned()) {
        const auto n = v->get<std::uint64_t>();
        return n <= std::numeric_limits<T>::max() ? static_cast<T>(n) : 0;
    }
    const auto n = v->get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max() ? static_cast<T>(n) : 0;
}

// Unlike `count_or_zero`, tells a missing or out-of-range value (nothing) from a real zero, for
// fields where absence has its own meaning.
template <class T>
std::optional<T> count(const Json& object, const char* name) {
    const auto* v = member(object, name);
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    // A negative signed value is refused here, before it would be read as unsigned.
    if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0) return std::nullopt;
    const auto n = v->get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(n);
}

// True only for a JSON boolean `true`; a missing field, a string or a number reads as false.
bool flag(const Json& object, const char* name) {
    const auto* v = member(object, name);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

// When `asked` is missing or not an object, the empty `none` stands in, so every asked field takes
// its fallback; `asked_codec` stays unset unless it is a string.
backend::GuestSession guest_session(const Json& s) {
    static const Json none = Json::object();
    const auto* asked_member = member(s, "asked");
    const Json& asked = asked_member != nullptr && asked_member->is_object() ? *asked_member : none;
    backend::GuestSession out;
    out.guest = text_or(s, "guest", "guest");
    out.address = text_or(s, "address", "");
    out.home_network = flag(s, "home_network");
    out.software_decode = flag(s, "software_decode");
    out.shared = flag(s, "shared");
    if (const auto* codec = member(asked, "codec"); codec != nullptr && codec->is_string()) {
        out.asked_codec = codec->get<std::string>();
    }
    out.asked_height = count_or_zero<std::uint32_t>(asked, "height");
    out.asked_fps = count_or_zero<std::uint32_t>(asked, "fps");
    out.asked_bitrate_kbps = count<std::uint32_t>(asked, "bitrate_kbps");
    if (const auto* decodable = member(asked, "decodable"); decodable != nullptr && decodable->is_array()) {
        for (const auto& c : *decodable) {
            if (c.is_string()) out.hardware_codecs.push_back(c.get<std::string>());
        }
    }
    out.arrived_kbps = count_or_zero<std::uint32_t>(s, "arrived_kbps");
    if (const auto* queue = member(s, "queue_ms"); queue != nullptr && queue->is_number()) {
        out.queue_ms = queue->get<double>();
    }
    out.frames = count_or_zero<std::uint64_t>(s, "frames");
    out.repaired = count_or_zero<std::uint64_t>(s, "repaired");
    out.lost = count_or_zero<std::uint64_t>(s, "lost");
    out.connected_secs = count_or_zero<std::uint64_t>(s, "connected_secs");
    return out;
}

// Settings are loaded afresh on each call, so a changed setting gives different options and makes
// `start_locked` restart the engine.
std::vector<std::string> serve_options(const fs::path& app_data, ControllerEmulation controllers) {
    const auto settings = settings::Settings::load(app_data);
    std::vector<std::string> out{"--port", std::to_string(port), "--controllers", std::string(controllers_word(controllers))};
    for (auto part : {settings.name_args(), settings.host_fps_args(), settings.host_awake_args()}) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Whether the server's engine runs; the lock is held. When it has ended by itself (a crash, a
// kill), its network run is ended once, as `stop` does, so that its router mapping does not
// outlive it; `cleanup` then says what to wait for once the lock is let go. The server itself
// stays until the next `prepare` or `stop`.
bool alive_locked(std::optional<std::uint64_t>& cleanup) {
    if (!server_running) return false;
    if (server_running->server.alive()) return true;
    // The flag makes `network::stop` run once per dead server, however often `status` or `sharing`
    // poll it.
    if (!server_running->network_stopped) {
        server_running->network_stopped = true;
        cleanup = network::stop();
    }
    return false;
}

void wait_for_cleanup(const std::optional<std::uint64_t>& cleanup) {
    if (cleanup) network::wait_for_cleanup(*cleanup);
}

// Keeps, replaces or starts the server; the lock is held. When a replaced server's
// successor fails to start, its network run is ended and `cleanup` says what to wait for.
Status start_locked(const fs::path& app_data, const std::vector<std::string>& options, bool direct,
                    std::optional<std::uint64_t>& cleanup) {
    // `fresh` tells `network::start` whether the engine was just started rather than kept.
    bool fresh = false;
    // Reuse needs the same options and a live engine; a change of `direct` alone only updates the
    // flag.
    if (server_running && server_running->args == options && server_running->server.alive()) {
        server_running->direct = direct;
    } else {
        const bool restarted = server_running.has_value();
        if (restarted) {
            // The old engine is moved out and stopped before its successor starts, as an engine
            // being ended still holds the port.
            auto old = std::move(*server_running);
            server_running.reset();
            std::move(old.server).stop();
        }
        auto started = process::Server::start(app_data, options);
        if (!started) {
            // With no earlier server there is no network run to end, so `cleanup` stays empty.
            if (restarted) cleanup = network::stop();
            return std::move(started).error();
        }
        server_running = Running{std::move(*started), options, direct};
        fresh = true;
    }
    return network::start(direct, fresh);
}

}  // namespace

// `automatic`, and any value not listed, falls through to "automatic".
std::string_view controllers_word(ControllerEmulation controllers) {
    switch (controllers) {
        case ControllerEmulation::xbox:
            return "xbox";
        case ControllerEmulation::dual_shock4:
            return "dualshock4";
        case ControllerEmulation::dual_sense:
            return "dualsense";
        case ControllerEmulation::automatic:
            break;
    }
    return "automatic";
}

// A missing or unknown state reads as waiting; `paused` without a usable `seconds` count gives 30.
PinOfferState pin_state(const Json& pin) {
    const std::string state = text_or(pin, "state", "");
    if (state == "asking") return PinOfferState::asking(text_or(pin, "guest", "guest"));
    if (state == "paired") return PinOfferState::paired(text_or(pin, "guest", "guest"));
    if (state == "paused") return PinOfferState::paused(count<std::uint64_t>(pin, "seconds").value_or(30));
    if (state == "renew") return PinOfferState::renew();
    return PinOfferState::waiting();
}

// `running` is set because this reads a reply from a live engine. The app text dumps each value as
// JSON and drops the quotes: encoder "nvenc", width 1920, height 1080 give "nvenc 1920x1080"; a
// missing value shows as null. Codec, encoder and `automatic` come from `stream`, the rest of
// `live` from `live`.
backend::HostStatus host_status(const Json& reply) {
    static const Json none = Json::object();
    const auto* s_member = member(reply, "status");
    const Json& s = s_member != nullptr ? *s_member : none;
    const auto* stream = member(s, "stream");
    const auto* live = member(s, "live");
    backend::HostStatus out;
    out.running = true;
    if (stream != nullptr && stream->is_object()) {
        std::string app = fmt::format("{} {}x{}", stream->value("encoder", Json()).dump(),
                                      stream->value("width", Json()).dump(), stream->value("height", Json()).dump());
        std::erase(app, '"');
        out.app = std::move(app);
    }
    out.active_sessions = count_or_zero<std::uint32_t>(s, "active_sessions");
    if (live != nullptr && live->is_object()) {
        const Json& t = stream != nullptr && stream->is_object() ? *stream : none;
        backend::LiveStream l;
        l.codec = text_or(t, "codec", "");
        l.encoder = text_or(t, "encoder", "");
        l.width = count_or_zero<std::uint32_t>(*live, "width");
        l.height = count_or_zero<std::uint32_t>(*live, "height");
        l.fps = count_or_zero<std::uint32_t>(*live, "fps");
        l.bitrate_kbps = count_or_zero<std::uint32_t>(*live, "bitrate_kbps");
        l.parity_percent = count_or_zero<std::uint32_t>(*live, "parity_percent");
        l.automatic = flag(t, "automatic");
        l.frame_skipping = flag(*live, "frame_skipping");
        out.live = l;
    }
    if (const auto* sessions = member(s, "sessions"); sessions != nullptr && sessions->is_array()) {
        for (const auto& one : *sessions) out.sessions.push_back(guest_session(one));
    }
    return out;
}

// The file marks that this app installed the driver; `remove` uninstalls the driver only when it
// exists.
fs::path OwnHost::marker() const { return process::data_dir(app_data_) / "installed-gamepad-driver"; }

Status OwnHost::prepare(bool direct, ControllerEmulation controllers, const ConsentCallback& consent) {
    OMB_TRY(network::prefetch());
    const auto engine = OMB_TRY(process::exe());
    // Both checks run unelevated. Consent is asked for the driver first, then the firewall; a
    // denial returns before anything is installed.
    const bool driver_missing = !driver::ready();
    const bool firewall_missing = !driver::firewall_ready();
    if (driver_missing || firewall_missing) {
        if (driver_missing && !consent(backend::Consent{backend::Consent::Step::driver, true})) {
            return CoreError(error::ConsentDenied{"installing the virtual gamepad driver"});
        }
        if (firewall_missing && !consent(backend::Consent{backend::Consent::Step::firewall, true})) {
            return CoreError(error::ConsentDenied{"letting friends through the firewall"});
        }
        OMB_TRY(driver::install(driver_missing, firewall_missing, engine, port));
        // The marker is written only after this run installed the driver, not when the driver was
        // already present.
        if (driver_missing) {
            std::error_code ec;
            fs::create_directories(marker().parent_path(), ec);
            if (ec) return CoreError::io(ec);
            std::ofstream file(marker(), std::ios::binary | std::ios::trunc);
            if (!file) return CoreError::io_errno(errno);
        }
    }
    // The settings file is read before the lock is taken.
    const auto options = serve_options(app_data_, controllers);

    std::optional<std::uint64_t> cleanup;
    Status result;
    {
        std::unique_lock lock(server_mutex);
        // An engine that `stop` is still ending holds the port: a new one waits for it to go.
        server_stopped.wait_for(lock, stop_limit, [] { return servers_stopping == 0; });
        result = start_locked(app_data_, options, direct, cleanup);
    }
    // A failed restart ends the old server's network run as `stop` does, so its router
    // mapping does not outlive it.
    wait_for_cleanup(cleanup);
    return result;
}

Result<backend::HostStatus> OwnHost::status() {
    // Worked out before the lock, so an idle reply also reports whether the engine is installed.
    const bool installed = process::exe().ok();
    std::optional<std::uint64_t> cleanup;
    std::unique_lock lock(server_mutex);
    // The lock is released before the cleanup wait so that other callers are not held up by it.
    if (!alive_locked(cleanup)) {
        lock.unlock();
        wait_for_cleanup(cleanup);
        backend::HostStatus idle;
        idle.installed = installed;
        return idle;
    }
    // The lock stays held across the request, so requests to the engine never interleave.
    const auto reply = OMB_TRY(server_running->server.request({{"cmd", "status"}}));
    auto out = host_status(reply);
    out.installed = installed;
    const auto forwarding = network::status().forwarding;
    // Direct means the port was mapped or already forwarded.
    out.direct = forwarding == network::Forwarding::mapped || forwarding == network::Forwarding::existing;
    out.network = network::status();
    return out;
}

// Holding the lock keeps `stop` from taking the server away mid-request; a server whose engine has
// ended is still asked.
Result<process::Json> OwnHost::request(nlohmann::ordered_json object) {
    std::lock_guard lock(server_mutex);
    if (!server_running) return not_sharing();
    return server_running->server.request(std::move(object));
}

bool OwnHost::sharing() {
    std::optional<std::uint64_t> cleanup;
    bool alive = false;
    {
        std::lock_guard lock(server_mutex);
        alive = alive_locked(cleanup);
    }
    wait_for_cleanup(cleanup);
    return alive;
}

// A reply without `pin` reads as null, which `pin_state` treats as waiting.
Result<PinOfferState> OwnHost::offer_pin(const backend::Pin& pin, const std::string&) {
    const auto reply = OMB_TRY(request({{"cmd", "pin"}, {"pin", pin.digits()}}));
    const auto* state = member(reply, "pin");
    return pin_state(state != nullptr ? *state : Json());
}

Status OwnHost::answer_guest(bool allow) {
    OMB_TRY(request({{"cmd", "answer"}, {"allow", allow}}));
    return {};
}

// When not sharing, the engine is run once offline; both replies carry a `guests` array, and a
// guest without a name is called "guest".
Result<std::vector<backend::Guest>> OwnHost::guests() {
    const auto reply = sharing() ? OMB_TRY(request({{"cmd", "guests"}})) : OMB_TRY(offline_guests(app_data_, std::nullopt));
    std::vector<backend::Guest> out;
    if (const auto* list = member(reply, "guests"); list != nullptr && list->is_array()) {
        for (const auto& g : *list) out.push_back({text_or(g, "name", "guest"), text_or(g, "fingerprint", "")});
    }
    return out;
}

// Either path reports success only through the reply's `removed` flag.
Status OwnHost::remove_guest(const std::string& id) {
    const auto reply = sharing() ? OMB_TRY(request({{"cmd", "remove"}, {"fingerprint", id}}))
                                 : OMB_TRY(offline_guests(app_data_, id));
    if (!flag(reply, "removed")) return process::failed(fmt::format("no paired guest with id {}", id));
    return {};
}

// Ending the engine can take up to `stop_limit`, so it happens without the lock;
// `servers_stopping` keeps `prepare` from starting a new engine on the port meanwhile. The network
// run is ended here unless `alive_locked` already did it.
Status OwnHost::stop() {
    std::optional<Running> running;
    std::optional<std::uint64_t> cleanup;
    {
        std::lock_guard lock(server_mutex);
        running.swap(server_running);
        if (!running) return {};
        if (!running->network_stopped) cleanup = network::stop();
        ++servers_stopping;
    }
    std::move(running->server).stop();
    {
        std::lock_guard lock(server_mutex);
        --servers_stopping;
    }
    server_stopped.notify_all();
    wait_for_cleanup(cleanup);
    return {};
}

// Each step returns on failure before the data folder, and the marker in it, is deleted, so a
// later `remove` still uninstalls the driver.
Status OwnHost::remove() {
    OMB_TRY(stop());
    std::error_code ec;
    if (fs::exists(marker(), ec)) OMB_TRY(driver::uninstall());
    OMB_TRY(driver::remove_firewall_rule());
    const auto data = process::data_dir(app_data_);
    if (fs::exists(data, ec)) {
        fs::remove_all(data, ec);
        if (ec) return CoreError::io(ec);
    }
    return {};
}

// Runs the engine's `guests` command to its end, with `--remove` when a fingerprint is given. A
// bad event stream is reported before a failed exit. The last `guests` event wins, `removed` is
// true when any event says so, and with no `guests` event the list is empty.
Result<process::Json> offline_guests(const fs::path& app_data, const std::optional<std::string>& fingerprint,
                                     std::chrono::nanoseconds limit) {
    auto command = OMB_TRY(process::command(app_data));
    command.args.push_back("guests");
    if (fingerprint) {
        command.args.push_back("--remove");
        command.args.push_back(*fingerprint);
    }
    const auto finished = OMB_TRY(child::run_to_end(command, limit, process::timeout_label));
    auto found = process::events(finished.out);
    if (found.error) return process::failed(std::move(*found.error));
    if (!finished.status.success()) return process::ended_unexpectedly(finished.status);
    bool removed = false;
    std::optional<Json> result;
    for (const auto& value : found.values) {
        if (flag(value, "removed")) removed = true;
        if (text_or(value, "event", "") == "guests") result = value;
    }
    if (!result) result = Json{{"guests", Json::array()}};
    (*result)["removed"] = removed;
    return *result;
}

}  // namespace ombrafell_core::own::host
