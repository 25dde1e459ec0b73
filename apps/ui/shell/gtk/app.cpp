/*
 * GTK and WebKit run the shell's windows. `App` owns an `Impl` holding the context, a web context
 * that serves the embedded assets on the app's scheme, and the open windows keyed by label. Each
 * web view gets an injected bridge script and a reply-capable script message handler.
 * `take_message` checks every message, then either answers it on the spot (window operations,
 * refusals) or hands it to the invoke handler, whose resolver posts the answer back onto the GTK
 * main loop. Other threads reach the loop only through `post`. A destroyed window is erased from
 * the map, and the last one to go quits the loop while it runs.
 */
#include "apps/ui/shell/gtk/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/ui/shell/gtk/bridge_script.hpp"
#include "apps/ui/shell/gtk/monitor.hpp"
#include "stream/log.hpp"

namespace ombrafell_app::gtk {

namespace log = ombrafell_stream::logging;
using ombrafell_stream::Error;
using ombrafell_stream::Result;
using ombrafell_stream::Status;

namespace {

// Must match the signal detail "::ombrafell" connected in `make_window`.
constexpr const char* handler_name = "ombrafell";

// Owned by `Impl::windows` through a `unique_ptr`. Its raw address is the user data of every
// signal connected in `make_window`, so it must outlive those connections. `on_destroy` and
// `~Impl` handle that.
struct Window {
    App::Impl* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool fullscreen = false;
    bool iconified = false;
};

// A script message waiting for its answer; answered and freed on the main thread.
struct PendingReply {
    // Both references are taken in `on_message` and released in `answer`.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// A JSON string literal is also a JavaScript string literal. This escapes quotes, backslashes and
// control characters so the text stays one literal inside the emitted script.
std::string js_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void answer(PendingReply* pending, const shell::Reply& reply) {
    // The first character tells the page the reply kind. For example, a value "true" goes back as
    // "vtrue", and a refusal "no" goes back as "rno".
    const char prefix = reply.kind == shell::Reply::Kind::value ? 'v' : reply.kind == shell::Reply::Kind::error ? 'e' : 'r';
    std::string text = prefix + reply.text;
    JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    // Releases both references and deletes `pending`. Each pending reply is therefore answered
    // exactly once.
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
}

// An answer given now; none when the answer comes later.
void answer(PendingReply* pending, const std::optional<shell::Reply>& reply) {
    // No reply yet means the invoke handler's resolver will answer later.
    if (reply) answer(pending, *reply);
}

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Removing the source makes each posted job run once. GLib then calls `free_posted` to delete
    // the heap `std::function`.
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

struct App::Impl {
    Context context;
    // Set by `start`. `on_event_loop` compares the current thread against it.
    std::thread::id loop_thread;
    WebKitWebContext* web = nullptr;
    shell::InvokeHandler handler;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    // True only while `gtk_main` runs. `emit` refuses without it, and `on_destroy` and `exit` quit
    // the loop only with it.
    std::atomic<bool> running{false};

    ~Impl() {
        // The signals carrying each `Window` pointer are cut first, because `clear()` frees those
        // objects while their widgets may still emit.
        for (auto& [label, w] : windows) g_signal_handlers_disconnect_by_data(w->window, w.get());
        windows.clear();
        if (web != nullptr) g_object_unref(web);
    }

    Window* find(std::string_view label) const {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    void post(std::function<void()> work) {
        // GLib idle sources may be added from any thread, so this is how resolvers on task threads
        // reach the main loop.
        g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), free_posted);
    }

    // Serves the embedded front end on the app's scheme, every answer with the policy.
    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string_view path = webkit_uri_scheme_request_get_path(request);
        std::string_view host;
        const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        // Only URIs that start with the app's origin get assets. For anything else `host` stays
        // empty and the answer is a 404.
        if (uri.substr(0, self->context.origin.size()) == self->context.origin) host = "app";
        const Asset* asset = nullptr;
        if (!host.empty()) {
            // "/" serves "/index.html". Any other path must match an embedded asset exactly.
            auto it = self->context.assets.find(path == "/" ? std::string_view("/index.html") : path);
            if (it != self->context.assets.end()) asset = it->second;
        }
        // The stream points at the asset's bytes without copying them and with no free function,
        // so the asset data must outlive the response.
        GInputStream* stream = g_memory_input_stream_new_from_data(asset ? asset->data : nullptr,
                                                                   asset ? static_cast<gssize>(asset->size) : 0, nullptr);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, asset ? static_cast<gint64>(asset->size) : 0);
        g_object_unref(stream);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The policy header goes on every response, 404s included.
        soup_message_headers_append(headers, "Content-Security-Policy", self->context.content_security_policy.c_str());
        if (asset) {
            webkit_uri_scheme_response_set_status(response, 200, "OK");
            webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
        } else {
            webkit_uri_scheme_response_set_status(response, 404, "Not Found");
            webkit_uri_scheme_response_set_content_type(response, "text/plain");
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // A plain prefix test against the origin, the same test `serve` uses.
    bool own_page(std::string_view uri) const { return uri.substr(0, context.origin.size()) == context.origin; }

    // Only the app's own pages: other navigations and new windows are refused.
    static gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer data) {
        auto* w = static_cast<Window*>(data);
        // New windows are always refused. Navigations leave only for own pages. Every other
        // decision type returns FALSE, so WebKit decides as it would by default.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri == nullptr || !w->owner->own_page(uri)) {
                log::warn("ombrafell_app::shell", "navigation refused", {log::field("uri", uri ? uri : "")});
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* w = static_cast<Window*>(data);
        // The reply and its JS context are referenced so they survive an answer that comes later.
        // Returning TRUE tells WebKit this handler has taken the message.
        auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
        answer(pending, w->owner->take_message(*w, value, pending));
        return TRUE;
    }

    // A page's message: answered here (the reply), or later through the invoke handler (none).
    // Every field is checked before it is read; a message that does not hold is refused, and
    // the refusal logged.
    std::optional<shell::Reply> take_message(Window& w, JSCValue* value, PendingReply* pending) {
        // The view's current URI is checked, so a message from a page that left the app's origin
        // is refused.
        const char* uri = webkit_web_view_get_uri(w.view);
        if (uri == nullptr || !own_page(uri)) return refused("not a page of the app");
        if (!jsc_value_is_string(value)) return refused("the message is not a text");
        gchar* raw = jsc_value_to_string(value);
        // Parsed without exceptions, so malformed text is refused by the object check below.
        auto message = nlohmann::json::parse(raw, nullptr, false);
        g_free(raw);
        if (!message.is_object()) return refused("the message is not a JSON object");
        const auto kind = text_member(message, "kind");
        if (!kind) return refused("the message has no kind");
        if (*kind == "invoke") {
            const auto name = text_member(message, "name");
            if (!name) return refused("the call has no command name");
            if (!handler) return refused("the app takes no calls");
            const auto args = message.find("args");
            // Missing `args` become "{}". Present `args` are passed on whatever their type, and
            // the dispatcher refuses any that are not an object.
            const std::string text = args == message.end() ? "{}" : args->dump();
            // The resolver may run on a task thread. It only logs and posts, and the answer itself
            // is given on the main loop. It captures `this` and `pending` by value, so `pending`
            // stays alive until that posted answer.
            handler(w.label, *name, text, [this, pending](shell::Reply r) {
                // The call itself did not hold (an unknown command, arguments of the wrong type).
                if (r.kind == shell::Reply::Kind::refused) (void)refused(r.text);
                post([pending, r = std::move(r)] { answer(pending, r); });
            });
            return std::nullopt;
        }
        if (*kind == "window") return window_op(w, message);
        return refused("the message's kind is unknown");
    }

    // A member that is missing or not text gives no value, so `{"kind": 5}` is refused as having
    // no kind.
    static std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }

    static shell::Reply refused(std::string_view reason) {
        log::warn("ombrafell_app::shell", "a message from the page was refused", {log::field("reason", reason)});
        return {shell::Reply::Kind::refused, std::string(reason)};
    }

    shell::Reply window_op(Window& w, const nlohmann::json& message) {
        const auto op = text_member(message, "op");
        if (!op) return refused("the window operation has no name");
        if (*op == "minimize") {
            gtk_window_iconify(GTK_WINDOW(w.window));
        } else if (*op == "isFullscreen") {
            // Read from the flag `on_state` keeps, not asked of GTK.
            return {shell::Reply::Kind::value, w.fullscreen ? "true" : "false"};
        } else if (*op == "setFullscreen") {
            const auto on = message.find("on");
            if (on == message.end() || !on->is_boolean()) return refused("setFullscreen needs `on`, true or false");
            if (on->get<bool>()) {
                gtk_window_fullscreen(GTK_WINDOW(w.window));
            } else {
                gtk_window_unfullscreen(GTK_WINDOW(w.window));
            }
        } else if (*op == "close") {
            // Answered first: the page goes with its window.
            post([this, label = w.label] {
                if (Window* gone = find(label)) gtk_widget_destroy(gone->window);
            });
        } else {
            return refused("unknown window operation");
        }
        return {shell::Reply::Kind::value, "null"};
    }

    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* w = static_cast<Window*>(data);
        // Both flags are cached from every state change. Returning FALSE lets the default handling
        // go on.
        w->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        w->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        // `owner` is copied first because erasing the map entry frees `w`.
        Impl* owner = w->owner;
        auto it = owner->windows.find(w->label);
        if (it != owner->windows.end()) owner->windows.erase(it);  // frees w
        // The last window's end quits the loop, but only while `gtk_main` is running.
        if (owner->windows.empty() && owner->running) gtk_main_quit();
    }

    Status make_window(const shell::WindowSpec& spec) {
        // A duplicate label is refused before any widget or manager is created.
        if (find(spec.label) != nullptr) return Error("a window labelled \"" + spec.label + "\" already exists");
        auto w = std::make_unique<Window>();
        w->owner = this;
        w->label = spec.label;

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Injected at document start into the top frame only, so the bridge exists before the
        // page's own scripts run.
        WebKitUserScript* script = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        // Registered in the default script world. On failure the manager is released and no window
        // is made.
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, nullptr)) {
            g_object_unref(content);
            return Error("the script bridge could not be registered");
        }
        g_signal_connect(content, "script-message-with-reply-received::ombrafell", G_CALLBACK(on_message), w.get());

        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                               content, nullptr));
        // Our reference is dropped once the view has been built with the manager.
        g_object_unref(content);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide), w.get());

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
        gtk_window_set_role(GTK_WINDOW(w->window), spec.label.c_str());
        // A popup is transparent, undecorated, kept above other windows and left off the taskbar
        // and pager. It takes no focus, keeps a fixed size from its view, and is placed at the
        // spec's x and y. A normal window gets a default size and the context's minimum size
        // instead.
        if (spec.popup) {
            GdkScreen* screen = gtk_widget_get_screen(w->window);
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, rgba);
            gtk_widget_set_app_paintable(w->window, TRUE);
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(w->view, &clear);
            gtk_window_set_decorated(GTK_WINDOW(w->window), FALSE);
            gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
            gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), TRUE);
            gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), TRUE);
            gtk_window_set_type_hint(GTK_WINDOW(w->window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
            gtk_window_set_resizable(GTK_WINDOW(w->window), FALSE);
            gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
            gtk_window_set_accept_focus(GTK_WINDOW(w->window), FALSE);
            // A window that cannot be resized takes its size from what it holds.
            gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(spec.width),
                                        static_cast<int>(spec.height));
            gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(spec.x), static_cast<int>(spec.y));
        } else {
            gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<int>(spec.width),
                                        static_cast<int>(spec.height));
            // Zero-filled. Only the minimum fields count, because only `GDK_HINT_MIN_SIZE` is
            // passed.
            GdkGeometry hints{};
            hints.min_width = context.min_width;
            hints.min_height = context.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_state), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());

        // The spec's address is appended to the origin as it stands. `run` passes "index.html" for
        // the main window.
        const std::string uri = context.origin + spec.address;
        webkit_web_view_load_uri(w->view, uri.c_str());
        gtk_widget_show_all(w->window);
        // Moving the `unique_ptr` leaves the `Window` where it was, so the pointers given to the
        // signals stay valid.
        windows.emplace(spec.label, std::move(w));
        return {};
    }
};

Result<std::unique_ptr<App>> App::start(Context context) {
    // Fails when no display can be opened, before any state is built.
    if (!gtk_init_check(nullptr, nullptr)) return Error("the display could not be opened");
    auto impl = std::make_unique<Impl>();
    impl->context = std::move(context);
    // The thread calling `start` is taken as the event-loop thread.
    impl->loop_thread = std::this_thread::get_id();
    impl->web = webkit_web_context_new();
    if (impl->web == nullptr) return Error("the web context could not start");
    // `serve` gets the raw `Impl` pointer. The `App` owns the `Impl`, which keeps it alive while
    // the web context serves.
    webkit_web_context_register_uri_scheme(impl->web, impl->context.scheme.c_str(), Impl::serve, impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web);
    // The scheme is marked secure and CORS-enabled, so its pages are treated like secure origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, impl->context.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl->context.scheme.c_str());
    return std::unique_ptr<App>(new App(std::move(impl)));
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;

void App::set_invoke_handler(shell::InvokeHandler handler) { impl_->handler = std::move(handler); }

Status App::run() {
    const auto& c = impl_->context;
    // The main window opens at "index.html" at position 0,0 with the context's size and is not a
    // popup. If it cannot be made, the loop never starts.
    OMB_TRY(impl_->make_window({c.main_label, "index.html", c.main_title, 0, 0, static_cast<double>(c.main_width),
                                static_cast<double>(c.main_height), false}));
    impl_->running = true;
    // Blocks until `on_destroy` or `exit` quits the loop.
    gtk_main();
    impl_->running = false;
    return {};
}

void App::post(std::function<void()> work) { impl_->post(std::move(work)); }

bool App::on_event_loop() const { return std::this_thread::get_id() == impl_->loop_thread; }

Status App::create_window(const shell::WindowSpec& spec) { return impl_->make_window(spec); }

Status App::set_click_through(std::string_view label) {
    Window* w = impl_->find(label);
    if (w == nullptr) return Error("no window labelled \"" + std::string(label) + "\"");
    // An empty input region lets every pointer event pass through the window to whatever lies
    // below.
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(w->window, none);
    cairo_region_destroy(none);
    return {};
}

bool App::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

bool App::close_window(std::string_view label) {
    Window* w = impl_->find(label);
    if (w == nullptr) return false;
    // `on_destroy` then erases the entry, and may quit the loop.
    gtk_widget_destroy(w->window);
    return true;
}

Status App::emit(std::string_view event, std::string_view payload) {
    // Without a running loop the posted script would never run, so the event is refused instead.
    if (!impl_->running.load()) return Error("the app's event loop is not running");
    // For example, event "x" with payload "{}" gives `window.__OMBRAFELL_EMIT__ &&
    // window.__OMBRAFELL_EMIT__("x", "{}");`. The payload arrives as a string, and a page without
    // the global ignores it.
    std::string script = "window.__OMBRAFELL_EMIT__ && window.__OMBRAFELL_EMIT__(" + js_string(event) + ", " +
                         js_string(payload) + ");";
    // Runs on the main loop and reaches every open window. Results are not collected.
    impl_->post([impl = impl_.get(), script = std::move(script)] {
        for (auto& [label, w] : impl->windows) {
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
    });
    return {};
}

Status App::request_attention(std::string_view label) {
    Window* w = impl_->find(label);
    if (w == nullptr) return Error("no window labelled \"" + std::string(label) + "\"");
    // Asks the window manager to flag the window. The call does not focus or raise it.
    gtk_window_set_urgency_hint(GTK_WINDOW(w->window), TRUE);
    return {};
}

Result<shell::Monitor> App::primary_monitor() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return Error("no display");
    GdkMonitor* monitor = primary_monitor_of(display);
    if (monitor == nullptr) return Error("no primary monitor");
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // Geometry in GDK's logical pixels, along with the monitor's integer scale factor.
    return shell::Monitor{area.x, area.y, area.width, area.height,
                          static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
}

void App::exit() {
    std::vector<GtkWidget*> open;
    // The widgets are gathered first because each destroy erases its entry from `windows`, which
    // would break the loop over the map.
    for (auto& [label, w] : impl_->windows) open.push_back(w->window);
    // The last window's end stops the loop; without any window, stop it here.
    for (GtkWidget* window : open) gtk_widget_destroy(window);
    if (open.empty() && impl_->running) gtk_main_quit();
}

namespace {

struct Evaluation {
    // Carries `done` through the C callback on the heap. `evaluated` takes it back into a
    // `unique_ptr`, so it is freed on every path.
    std::function<void(Result<std::string>)> done;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    GError* failure = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &failure);
    if (value == nullptr) {
        // A failure without a `GError` still gives a message.
        std::string text = failure ? failure->message : "the script failed";
        if (failure) g_error_free(failure);
        evaluation->done(Error(std::move(text)));
        return;
    }
    std::string json = "null";
    // An undefined result, or one that cannot be written as JSON, is answered as "null".
    if (!jsc_value_is_undefined(value)) {
        gchar* text = jsc_value_to_json(value, 0);
        if (text != nullptr) {
            json = text;
            g_free(text);
        }
    }
    g_object_unref(value);
    evaluation->done(std::move(json));
}

}  // namespace

void App::evaluate(std::string_view label, std::string_view body,
                   std::function<void(Result<std::string>)> done) {
    Window* w = impl_->find(label);
    // A missing window answers at once, before `evaluate` returns.
    if (w == nullptr) {
        done(Error("no window labelled \"" + std::string(label) + "\""));
        return;
    }
    const std::string text(body);
    // `body` is run as a function body with no arguments. `done` is called later from `evaluated`
    // on the main loop.
    webkit_web_view_call_async_javascript_function(w->view, text.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   evaluated, new Evaluation{std::move(done)});
}

}  // namespace ombrafell_app::gtk
