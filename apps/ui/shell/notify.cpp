#include "apps/ui/shell/notify.hpp"

#include <pthread.h>

#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/ui/shell/popup.hpp"
#include "apps/ui/shell/waits.hpp"
#include "stream/log.hpp"

namespace ombrafell_app::notify {
namespace {

namespace log = ombrafell_stream::logging;
using ombrafell_stream::Status;

constexpr const char* target = "ombrafell_app::notify";
constexpr const char* label = "notice";

// Closes the popup after its time, unless a newer notice took it over. The count is compared
// on the event loop, where notices are shown: a notice that comes meanwhile either keeps the
// popup for its own time or, once it has closed, opens it again.
void close_later(std::shared_ptr<shell::Shell> app, std::uint64_t number) {
    try {
        std::thread([app = std::move(app), number] {
            std::this_thread::sleep_for(waits::current().notice_shown);
            app->post([app, number] {
                if (SHOWN.load() == number) app->close_window(label);
            });
        }).detach();
    } catch (const std::system_error& e) {
        log::warn(target, "the notice will not close by itself", {log::field("error", e.what())});
    }
}

// Guests as the watcher tells them apart.
using Known = std::set<std::pair<std::string, std::string>>;

void watch(const std::shared_ptr<shell::Shell>& app, const backends::Source& backends) {
    std::optional<Known> known;
    for (;;) {
        std::this_thread::sleep_for(waits::current().watcher_poll);
        auto host = backends.host();
        if (!host) {
            // Without a data folder nobody is hosting; other failures say nothing about guests.
            if (host.error().kind() == ombrafell_core::error::Kind::no_data_dir) known = Known{};
            continue;
        }
        auto status = host.value()->status();
        if (!status) {
            // A request that failed says nothing about who is playing: keep who was known,
            // so that guests still playing are not announced again.
            log::debug(target, "host status failed", {log::field("error", status.error().message())});
            continue;
        }
        if (!status.value().running) {
            known = Known{};
            continue;
        }
        Known now;
        for (const auto& session : status.value().sessions) now.emplace(session.guest, session.address);
        if (known) {
            for (const auto& guest : now) {
                if (known->count(guest) == 0) show(app, {guest.first + " joined", "They're playing on your PC now."});
            }
        }
        known = std::move(now);
    }
}

}  // namespace

std::atomic<std::uint64_t> SHOWN{0};

std::string json_text(const Notice& notice) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["title"] = notice.title;
    out["body"] = notice.body;
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

PhysicalMonitor physical(const shell::Monitor& logical) {
    const double s = logical.scale;
    return {logical.x * s, logical.y * s, logical.width * s, logical.height * s, s};
}

Point notice_position(const std::optional<PhysicalMonitor>& monitor) {
    if (!monitor || !(monitor->scale > 0)) return {notice_margin, notice_margin};
    const auto& m = *monitor;
    return {(m.x + m.width) / m.scale - notice_width - notice_margin,
            (m.y + m.height) / m.scale - notice_height - notice_margin};
}

void show(const std::shared_ptr<shell::Shell>& app, const Notice& notice) {
    log::info(target, "notice", {log::field("title", notice.title)});
    const std::uint64_t number = SHOWN.fetch_add(1) + 1;
    // One turn of the event loop decides between opening and updating, so two notices at
    // once never both try to open the popup.
    auto shown = app->call([&app, &notice]() -> Status {
        if (app->has_window(label)) {
            (void)app->emit(label, json_text(notice));
            return {};
        }
        auto monitor = app->primary_monitor();
        const Point at = notice_position(monitor ? std::optional(physical(monitor.value())) : std::nullopt);
        OMB_TRY(popup::open(*app, label, "notice", {{"title", notice.title}, {"body", notice.body}}, at.x, at.y,
                            notice_width, notice_height, true));
        return {};
    });
    if (!shown) {
        log::warn(target, "could not show the notice", {log::field("error", shown.error().to_string())});
        return;
    }
    close_later(app, number);
}

void asking(const std::shared_ptr<shell::Shell>& app, std::string_view name) {
    show(app, {std::string(name) + " wants to join", "Open Ombrafell to allow or refuse."});
    app->call([&app] {
        if (app->has_window("main")) (void)app->request_attention("main");
        return true;
    });
}

void watch_joins(std::shared_ptr<shell::Shell> app, backends::Source backends) {
    try {
        std::thread([app = std::move(app), backends = std::move(backends)] {
            pthread_setname_np(pthread_self(), "join-notices");
            watch(app, backends);
        }).detach();
    } catch (const std::system_error& e) {
        log::warn(target, "join notices are off", {log::field("error", e.what())});
    }
}

void setup(std::shared_ptr<shell::Shell> app, backends::Source backends) {
    watch_joins(std::move(app), std::move(backends));
}

}  // namespace ombrafell_app::notify
