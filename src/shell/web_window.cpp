/*
 * Hosts one GTK window around a WebKit view whose pages come from built-in assets over a custom
 * URI scheme. Page script sends a JSON message, which is checked and passed to the call handler,
 * and the result goes back to the main thread as the reply. In the other direction, events are
 * queued under a mutex and delivered to the page in batches. GTK and WebKit belong to the main
 * thread, so work from elsewhere is posted there first. On closing, the caller lets the page
 * settle within a time limit and then continues.
 */
#include "src/shell/web_window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "common/json_strict.hpp"
#include "common/local_user.hpp"
#include "common/logging.hpp"
#include "src/platform/opener.hpp"
#include "src/shell/assets.hpp"
#include "src/shell/bridge_script.hpp"

namespace shell {

namespace {

constexpr const char* kScheme = "qm";
constexpr const char* kHandler = "qm";

// Takes back ownership of the heap-allocated function, so it is freed even if the call throws.
// Because the pointer is gone afterwards, this must run only once; returning G_SOURCE_REMOVE
// ensures that.
gboolean run_fn(gpointer data) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
    return G_SOURCE_REMOVE;
}

// An empty variable counts as unset. With id "app", XDG_DATA_HOME=/d gives /d/app; unset, a home
// of /home/u and the fallback .local/share give /home/u/.local/share/app. Without a home directory
// the path is relative to the working directory.
std::string xdg_dir(const char* var, const char* fallback, const std::string& id) {
    if (const char* v = std::getenv(var); v && *v) return std::string(v) + "/" + id;
    auto home = qm::local_user::home_dir();
    return (home ? home->string() : std::string(".")) + "/" + fallback + "/" + id;
}

}  // namespace

// Runs fn before returning when the caller already owns the main context, and otherwise queues it
// for the main loop. Callers must therefore hold no lock that fn needs, and anything fn captures
// must live until it has run.
void run_on_main(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_fn, new std::function<void()>(std::move(fn)), nullptr);
}

struct WebWindow::Impl {
    ShellContext ctx;
    CallHandler on_call;
    std::function<void()> on_close;
    std::function<void()> on_page_start;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    bool dark = true;

    // Guards events and flush_scheduled, which emit may touch from another thread. The other
    // fields have no lock.
    std::mutex events_mu;
    std::deque<std::pair<std::string, std::string>> events;  // event, payload JSON
    // True from the moment a flush is posted until a flush empties the queue, so a burst of events
    // posts a single flush.
    bool flush_scheduled = false;

    platform::LinkOpener links;

    // The URI is null until something has been loaded, which counts as not ours.
    bool shows_our_page() const {
        const char* uri = webkit_web_view_get_uri(view);
        return uri && is_our_page(uri, ctx);
    }

    // Sets the variant hint that an X11 window manager reads to draw the frame. It does nothing
    // before the window is realized, as there is no GdkWindow yet, or on another backend such as
    // Wayland.
    void apply_theme() {
        GdkWindow* gdk = gtk_widget_get_window(window);
        if (gdk && GDK_IS_X11_WINDOW(gdk))
            gdk_x11_window_set_theme_variant(gdk, const_cast<char*>(dark ? "dark" : "light"));
    }

    // Must run on the main thread. Events queued while a foreign page is showing are dropped, not
    // kept for later.
    void flush_events() {
        std::deque<std::pair<std::string, std::string>> batch;
        {
            // Swapping the queue out keeps the lock short. The flag is cleared under the same
            // lock, so an event added afterwards schedules its own flush and none is stranded.
            std::lock_guard lk(events_mu);
            batch.swap(events);
            flush_scheduled = false;
        }
        // The batch can be empty when settle_page flushed the queue before an already posted flush
        // got its turn.
        if (batch.empty() || !shows_our_page()) return;
        std::string text = "[";
        for (const auto& [event, payload] : batch) {
            // Only the opening bracket is present before the first entry, so a size above 1 means
            // a comma is due. Two events give [["a",1],["b",null]]. The payload is already JSON
            // text and is spliced in as it is; only the event name needs encoding.
            if (text.size() > 1) text += ',';
            text += '[';
            text += qm::json::dump(nlohmann::json(event));
            text += ',';
            text += payload;
            text += ']';
        }
        text += ']';
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "batch", "s", text.c_str());
        webkit_web_view_call_async_javascript_function(view, "if (window.__QM__) window.__QM__._dispatch(batch);", -1,
                                                       g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr,
                                                       nullptr);
    }

    static void serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<Asset> asset;
        if (uri && std::string_view(uri).starts_with(self->ctx.origin + "/")) asset = find_asset(path ? path : "/");
        std::string body = asset ? std::move(asset->body) : std::string("Not found");
        const std::string mime = asset ? asset->mime : "text/plain";
        gsize size = body.size();
        GInputStream* stream =
            g_memory_input_stream_new_from_data(g_memdup2(body.data(), size), static_cast<gssize>(size), g_free);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, asset ? "OK" : "Not Found");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", self->ctx.csp.c_str());
        soup_message_headers_append(headers, "Content-Type", mime.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        // The response takes ownership of the headers, so they are not freed here, unlike the
        // response and the stream.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        JSCContext* js = jsc_value_get_context(value);
        // The reply may be sent long after this handler returns, so both objects are kept alive
        // until then. The posted closure in answer drops these references, which means answer must
        // be called exactly once per message.
        g_object_ref(js);
        webkit_script_message_reply_ref(reply);
        // May be called from any thread, because the text is built here and the JavaScript value
        // is only made on the main thread. The page receives a string: a result of 5 becomes
        // {"ok":5}, a failure {"err":"message"}.
        auto answer = [js, reply](const commands::CommandResult& r) {
            std::string text =
                r ? "{\"ok\":" + r->dump() + "}" : qm::json::dump(nlohmann::json{{"err", r.error().message}});
            run_on_main([js, reply, text = std::move(text)] {
                JSCValue* v = jsc_value_new_string(js, text.c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        };
        // One check for every call: only while the window shows our own page.
        if (!self->shows_our_page()) {
            answer(std::unexpected("Calls are accepted only from the application's own pages"));
            return TRUE;
        }
        std::optional<nlohmann::json> msg;
        if (jsc_value_is_string(value)) {
            char* s = jsc_value_to_string(value);
            auto parsed = qm::json::parse(s);
            g_free(s);
            if (parsed && parsed->is_object()) msg = std::move(*parsed);
        }
        // The default iterator is only a placeholder: the test below checks msg first, so it is
        // never compared.
        auto cmd = msg ? msg->find("cmd") : nlohmann::json::iterator{};
        if (!msg || cmd == msg->end() || !cmd->is_string()) {
            answer(std::unexpected("malformed bridge message"));
            return TRUE;
        }
        Call call;
        call.name = cmd->get<std::string>();
        // Missing args become JSON null, and a missing raw becomes false.
        call.args = msg->contains("args") ? (*msg)["args"] : nlohmann::json();
        call.raw = msg->value("raw", false);
        call.reply = answer;
        self->on_call(std::move(call));
        return TRUE;
    }

    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        // This must come first: a response decision is not a navigation decision, so the cast
        // below would be invalid for it.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string uri = raw_uri ? raw_uri : "";
        const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        const Navigation verdict =
            decide_navigation(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, link, self->ctx);
        if (verdict == Navigation::load) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Reached for both remaining outcomes. The view itself never follows the address; at most
        // it is handed to the system's browser.
        qm::log::debug("quillmarsh_desktop", "navigation refused",
                       {{"uri", uri},
                        {"link", link},
                        {"gesture", static_cast<bool>(webkit_navigation_action_is_user_gesture(action))},
                        {"policy", static_cast<int>(type)}});
        if (verdict == Navigation::open_in_browser) self->links.open(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        if (event == WEBKIT_LOAD_STARTED && self->on_page_start) self->on_page_start();
        if (event == WEBKIT_LOAD_FINISHED)
            qm::log::info("quillmarsh_desktop", "page loaded", {{"uri", webkit_web_view_get_uri(view)}});
    }

    // Returning null tells WebKit that no new view is made, so a page cannot get a second window.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // Returning TRUE stops GTK from destroying the window, so it and its view remain usable while
    // the close is still under way.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
        static_cast<Impl*>(self_ptr)->on_close();
        return TRUE;  // the exit path ends the process
    }

    static void on_realize(GtkWidget*, gpointer self_ptr) { static_cast<Impl*>(self_ptr)->apply_theme(); }

    // Gives the automation session the existing view, so a driver controls the real window.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self_ptr) {
        return static_cast<Impl*>(self_ptr)->view;
    }

    static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self_ptr);
    }
};

WebWindow::WebWindow(const ShellContext& ctx, CallHandler on_call, std::function<void()> on_close_request)
    : impl_(std::make_unique<Impl>()) {
    // The address of Impl is passed to the C callbacks as their user data. It stays the same
    // because Impl lives on the heap.
    Impl& d = *impl_;
    d.ctx = ctx;
    d.on_call = std::move(on_call);
    d.on_close = std::move(on_close_request);
    d.dark = ctx.dark;

    const std::string data = xdg_dir("XDG_DATA_HOME", ".local/share", ctx.identifier);
    const std::string cache = xdg_dir("XDG_CACHE_HOME", ".cache", ctx.identifier);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    d.web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(d.web_context, kScheme, Impl::serve, &d, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(d.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    const bool automation = [] {
        const char* v = std::getenv("QUILLMARSH_WEBDRIVER");
        return v && std::string_view(v) == "1";
    }();
    if (automation) {
        webkit_web_context_set_automation_allowed(d.web_context, TRUE);
        g_signal_connect(d.web_context, "automation-started", G_CALLBACK(Impl::on_automation), &d);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The signal is connected before the handler is registered, so no message can arrive without a
    // listener. The part after the colons limits it to this handler's name.
    g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kHandler)).c_str(),
                     G_CALLBACK(Impl::on_message), &d);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);

    // The web context and the automation flag can only be set at construction, hence g_object_new.
    // The flag must be TRUE for the view to be usable by an automation session.
    d.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", d.web_context, "user-content-manager",
                                          content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(d.view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The pages are flat 2D (charts on canvases, tables): painted directly they show in a fraction
    // of the time that compositing layers takes where OpenGL is a software renderer (no GPU, a
    // virtual display), which compiles shaders and composites every frame on the CPU.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(d.view, "decide-policy", G_CALLBACK(Impl::on_policy), &d);
    g_signal_connect(d.view, "create", G_CALLBACK(Impl::on_create), &d);
    g_signal_connect(d.view, "load-changed", G_CALLBACK(Impl::on_load), &d);

    d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(d.window), ctx.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(d.window), ctx.width, ctx.height);
    GdkGeometry geometry{};
    geometry.min_width = ctx.min_width;
    geometry.min_height = ctx.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(d.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(kWindowIconPng.data()), kWindowIconPng.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr))
        gtk_window_set_icon(GTK_WINDOW(d.window), gdk_pixbuf_loader_get_pixbuf(loader));
    g_object_unref(loader);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", d.dark, nullptr);
    gtk_container_add(GTK_CONTAINER(d.window), GTK_WIDGET(d.view));
    g_signal_connect(d.window, "delete-event", G_CALLBACK(Impl::on_delete), &d);
    g_signal_connect_after(d.window, "realize", G_CALLBACK(Impl::on_realize), &d);

    // A development URL replaces the built-in start page entirely. Loading comes last, when the
    // scheme, script and signal handlers are all in place.
    const std::string start = ctx.dev_url.empty() ? ctx.origin + ctx.start_path : ctx.dev_url;
    webkit_web_view_load_uri(d.view, start.c_str());
}

WebWindow::~WebWindow() {
    // Destroying the window also destroys the view inside it, and this happens before the web
    // context reference is dropped.
    if (impl_->window) gtk_widget_destroy(impl_->window);
    if (impl_->web_context) g_object_unref(impl_->web_context);
}

void WebWindow::show() {
    gtk_widget_show_all(impl_->window);
    impl_->apply_theme();
}

void WebWindow::focus() {
    gtk_window_present_with_time(GTK_WINDOW(impl_->window), GDK_CURRENT_TIME);
}

// Updates both the GTK setting, which covers the whole process, and the frame hint of this window.
// The stored value lets on_realize and window_query use the same choice.
std::expected<void, std::string> WebWindow::set_theme(bool dark) {
    impl_->dark = dark;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    impl_->apply_theme();
    return {};
}

void WebWindow::emit(std::string_view event, const nlohmann::json& payload) {
    // Encoding happens before the lock is taken, so a large payload does not hold up other
    // threads.
    std::string text = qm::json::dump(payload);
    {
        std::lock_guard lk(impl_->events_mu);
        impl_->events.emplace_back(std::string(event), std::move(text));
        // A flush already posted will pick this event up too. Three emits from a worker before the
        // main loop runs post one flush that delivers all three in order.
        if (impl_->flush_scheduled) return;
        impl_->flush_scheduled = true;
    }
    // Unlocked: on the main thread the flush runs at once and takes the lock itself.
    Impl* d = impl_.get();
    run_on_main([d] { d->flush_events(); });
}

void WebWindow::on_page_start(std::function<void()> fn) {
    impl_->on_page_start = std::move(fn);
}

namespace {

// Whichever comes first, the page's answer or the time limit, continues the close; once.
struct Settling {
    std::function<void()> then;
    bool done = false;
    void finish() {
        // Both callbacks run on the main thread, so a plain flag is enough. It is set before
        // then() so that a nested call cannot continue the close twice.
        if (done) return;
        done = true;
        then();
    }
};

void on_page_settled(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Settling>> s(static_cast<std::shared_ptr<Settling>*>(data));
    GError* error = nullptr;
    if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(v);
    // An error, such as an exception in the page, is only logged; the close goes ahead regardless.
    if (error) {
        qm::log::warn("quillmarsh_desktop", "the page did not settle before the close", {{"error", error->message}});
        g_error_free(error);
    }
    (*s)->finish();
}

// The timer is not cancelled when the page answers first. It then fires with done already set,
// logs nothing and just releases its share of the state.
gboolean on_settle_timeout(gpointer data) {
    std::unique_ptr<std::shared_ptr<Settling>> s(static_cast<std::shared_ptr<Settling>*>(data));
    if (!(*s)->done) qm::log::warn("quillmarsh_desktop", "the page took too long to settle before the close");
    (*s)->finish();
    return G_SOURCE_REMOVE;
}

}  // namespace

// Call on the main thread. Runs then immediately if the page is not ours, since there is nothing
// to wait for. Otherwise pending events are delivered first, so the page has them before its
// closing hook runs.
void WebWindow::settle_page(std::chrono::milliseconds limit, std::function<void()> then) {
    Impl* d = impl_.get();
    if (!d->shows_our_page()) return then();
    d->flush_events();
    auto s = std::make_shared<Settling>(Settling{std::move(then)});
    g_timeout_add(static_cast<guint>(limit.count()), on_settle_timeout, new std::shared_ptr<Settling>(s));
    // WebKit waits for a promise returned by the script, so the callback comes once the page's
    // closing work is finished. A page without the hook returns null and settles straight away.
    // Each callback owns its own heap-held shared_ptr, so the state lasts until the later one has
    // run.
    webkit_web_view_call_async_javascript_function(
        d->view, "return window.__QM__ && window.__QM__._closing ? window.__QM__._closing() : null;", -1, nullptr,
        nullptr, nullptr, nullptr, on_page_settled, new std::shared_ptr<Settling>(s));
}

void WebWindow::set_zoom(double level) {
    webkit_web_view_set_zoom_level(impl_->view, level);
}

// An unknown name gives nullopt, which the caller can tell apart from the JSON null returned by
// toggle_maximize, the one name here that changes the window.
std::optional<nlohmann::json> WebWindow::window_query(std::string_view name) {
    GtkWindow* w = GTK_WINDOW(impl_->window);
    if (name == "title") return nlohmann::json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    if (name == "inner_size") {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        return nlohmann::json{{"height", height}, {"width", width}};
    }
    if (name == "theme") return nlohmann::json(impl_->dark ? "dark" : "light");
    if (name == "is_maximized") return nlohmann::json(static_cast<bool>(gtk_window_is_maximized(w)));
    if (name == "scale_factor") return nlohmann::json(gtk_widget_get_scale_factor(impl_->window));
    if (name == "toggle_maximize") {
        if (gtk_window_is_maximized(w))
            gtk_window_unmaximize(w);
        else
            gtk_window_maximize(w);
        return nlohmann::json(nullptr);
    }
    return std::nullopt;
}

}  // namespace shell
