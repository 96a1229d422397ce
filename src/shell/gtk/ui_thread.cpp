// Hops onto GTK's main loop, and page script run from it. Both hand heap-held callbacks to
// GLib, which calls them once on the main thread.
#include <memory>

#include "shell/gtk/shell_parts.hpp"

namespace vessik::shell {
namespace {

using Work = std::function<void()>;
using Done = std::function<void(Result<std::string>)>;

gboolean run_work(gpointer data) {
    std::unique_ptr<Work> work(static_cast<Work*>(data));
    (*work)();
    return G_SOURCE_REMOVE;
}

void script_finished(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (!value) {
        Result<std::string> failure = fail(error->message);
        g_error_free(error);
        (*done)(std::move(failure));
        return;
    }
    gchar* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
    std::string text = json ? json : "null";
    g_free(json);
    g_object_unref(value);
    (*done)(std::move(text));
}

}  // namespace

void Shell::on_ui_thread(std::function<void()> work, std::chrono::milliseconds delay) {
    auto* held = std::make_unique<Work>(std::move(work)).release();
    if (delay.count() > 0)
        g_timeout_add(static_cast<guint>(delay.count()), run_work, held);
    else
        g_idle_add(run_work, held);
}

void Shell::run_script(const std::string& body, std::function<void(Result<std::string>)> done) {
    if (!parts_->view) {
        done(fail("the window is closed"));
        return;
    }
    webkit_web_view_call_async_javascript_function(
        parts_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, script_finished,
        std::make_unique<Done>(std::move(done)).release());
}

}  // namespace vessik::shell
