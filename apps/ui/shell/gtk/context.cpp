/*
 * Builds the shell's Context from the embedded asset table, and routes GLib-family log records
 * into the app's logger under a "gtk" or "webkit" target.
 */
#include <glib.h>

#include <cstdlib>
#include <string>

#include "apps/ui/shell/gtk/app.hpp"
#include "stream/log.hpp"

namespace ombrafell_app::gtk {

namespace log = ombrafell_stream::logging;

ombrafell_stream::Result<Context> build_context() {
#ifdef OMBRAFELL_APP_TEST_HOOKS
    if (std::getenv("OMBRAFELL_TEST_CONTEXT_FAILS") != nullptr) {
        return ombrafell_stream::Error("a test asked the context to fail");
    }
#endif
    Context context;
    context.version = OMBRAFELL_VERSION;
    // The walk stops at the empty-path sentinel, which is never added; on a duplicate path emplace
    // keeps the first entry.
    for (const Asset* asset = embedded_assets; !asset->path.empty(); ++asset) {
        context.assets.emplace(std::string(asset->path), asset);
    }
    // The main page is served from /index.html, so a context without it is refused.
    if (!context.assets.count("/index.html")) return ombrafell_stream::Error("the front end has no index.html");
    return context;
}

namespace {

std::string_view target_of(std::string_view domain) {
    // An empty domain also falls through to "gtk".
    if (domain.substr(0, 6) == "WebKit" || domain.substr(0, 3) == "JSC") return "webkit";
    return "gtk";
}

GLogWriterOutput write_library_log(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    std::string_view domain;
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        // GLib gives NUL-terminated strings a length of -1, so fields with an explicit length are
        // skipped rather than read as C strings.
        if (fields[i].length != -1) continue;  // only text values are of use here
        if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
        if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
    // DEBUG and any unlisted flag stay at debug.
    log::Level level = log::Level::debug;
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        level = log::Level::error;
    } else if (flags & G_LOG_LEVEL_WARNING) {
        level = log::Level::warn;
    } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
        level = log::Level::info;
    }
    const std::string_view target = target_of(domain);
    if (log::enabled(level, target)) {
        log::write(level, target, message, {log::field("domain", domain.empty() ? "none" : domain)});
    }
    // Reporting every record as handled keeps GLib from writing it a second time.
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_library_logs() { g_log_set_writer_func(write_library_log, nullptr, nullptr); }

}  // namespace ombrafell_app::gtk
