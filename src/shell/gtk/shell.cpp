// The window and its web view, locked down: the page may navigate only within its own origin,
// opens no other windows, gets no context menu, no developer tools and no device permissions,
// and its web process runs in WebKit's sandbox with nothing stored between runs.
#include "shell/shell.hpp"

#include <cstdlib>

#include "shell/asset_table.hpp"
#include "shell/gtk/shell_parts.hpp"

namespace vessik::shell {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && is_own_origin(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    const auto& parts = *static_cast<Shell::Parts*>(data);
    // Refusing is silent: the window simply stays.
    return parts.core && !core::may_close(parts.core->shared) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& parts = *static_cast<Shell::Parts*>(data);
    parts.closed = true;
    parts.window = nullptr;
    parts.view = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
}

WebKitSettings* locked_settings() {
    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "enable-developer-extras", FALSE,
                 "javascript-can-open-windows-automatically", FALSE,
                 "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls",
                 FALSE, "enable-webgl", FALSE, "enable-media", FALSE, "enable-webaudio", FALSE,
                 "enable-write-console-messages-to-stdout", FALSE,
                 "enable-back-forward-navigation-gestures", FALSE, nullptr);
    // Software drawing is plenty for one small static page. Composited, the web process keeps
    // a GL context and layer backing stores: about 70 MiB of private memory at idle, a fifth of
    // the whole window's footprint (bench/README.md). The page draws the same pixels without.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

}  // namespace

Shell::Shell() : parts_(std::make_unique<Parts>()) {}

Shell::~Shell() {
    parts_->commands.reset();  // no command may reach the dispatcher or the window from now on
    if (parts_->window) gtk_widget_destroy(parts_->window);
}

void Shell::serve(const core::Core& core) {
    parts_->core = &core;
}
core::FileDialog& Shell::file_dialog() {
    return parts_->dialog;
}
bool Shell::closed() const {
    return parts_->closed;
}

Outcome Shell::open(const Context& context) {
    // A remote inspector would let anything on the network drive the page and its commands.
    // Cleared before GTK starts threads of its own that may read the environment meanwhile.
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");

    auto& parts = *parts_;
    parts.context = context;
    parts.web_context.reset(webkit_web_context_new_ephemeral());
    WebKitWebContext* web_context = parts.web_context.get();
    webkit_web_context_set_sandbox_enabled(web_context, TRUE);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_schemes(web_context, parts);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    install_bridge(content, parts);
    WebKitSettings* settings = locked_settings();
    parts.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "settings", settings,
                                              nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(parts.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(parts.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(parts.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);

    const auto& window = context.window;
    GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    parts.window = toplevel;
    gtk_window_set_title(GTK_WINDOW(toplevel), std::string(window.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(toplevel), window.width, window.height);
    gtk_widget_set_size_request(GTK_WIDGET(parts.view), window.width, window.height);
    GdkGeometry limits{};
    limits.min_width = limits.max_width = window.width;
    limits.min_height = limits.max_height = window.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(toplevel), nullptr, &limits,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_resizable(GTK_WINDOW(toplevel), window.resizable);
    gtk_window_set_decorated(GTK_WINDOW(toplevel), window.decorations);
    gtk_window_set_deletable(GTK_WINDOW(toplevel), window.closable);
    gtk_window_set_type_hint(GTK_WINDOW(toplevel), GDK_WINDOW_TYPE_HINT_NORMAL);
    // The pixel bytes are compiled in and live for the whole process.
    const auto icon = window_icon_rgba();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                                 32 * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(toplevel), pixbuf);
    g_object_unref(pixbuf);
    gtk_container_add(GTK_CONTAINER(toplevel), GTK_WIDGET(parts.view));
    g_signal_connect(toplevel, "delete-event", G_CALLBACK(on_delete_event), &parts);
    g_signal_connect(toplevel, "destroy", G_CALLBACK(on_destroy), &parts);
    parts.dialog.set_parent(GTK_WINDOW(toplevel));

    parts.commands.emplace();
    webkit_web_view_load_uri(parts.view, context.page_url.c_str());
    gtk_widget_show_all(toplevel);
    gtk_window_present(GTK_WINDOW(toplevel));
    return {};
}

Outcome Shell::run(const Context& context) {
    if (auto opened = open(context); !opened) return fail(opened.error());
    if (!parts_->closed) gtk_main();
    return {};
}

}  // namespace vessik::shell
