// Driving a web view from the test's own main loop: waiting on conditions, running page script
// and reading its answer as JSON, and saving what the window shows as a PNG.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vessik::testing {

// Runs the main loop until `done` holds; false after `seconds` without it.
inline bool pump_until(const std::function<bool()>& done, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // A periodic wake-up so that a condition changed by another thread is seen.
    const guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

// Handles every event that is ready now, without waiting for new ones.
inline void drain() {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// One asynchronous call of page script: the body of an async function.
class JsCall {
  public:
    JsCall(WebKitWebView* view, const std::string& body) {
        webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                       nullptr, nullptr, finished, this);
    }
    JsCall(const JsCall&) = delete;
    JsCall& operator=(const JsCall&) = delete;
    ~JsCall() {
        pump_until([this] { return done_; }, 30);
    }

    bool done() const { return done_; }

    // The returned value as JSON, or "throw: MESSAGE" when the script threw or rejected.
    std::string wait() {
        if (!pump_until([this] { return done_; })) return "timeout";
        return result_;
    }

  private:
    static void finished(GObject* view, GAsyncResult* result, gpointer data) {
        auto& call = *static_cast<JsCall*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
            call.result_ = std::string("throw: ") + error->message;
            g_error_free(error);
        } else {
            gchar* json =
                jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
            call.result_ = json ? json : "null";
            g_free(json);
            g_object_unref(value);
        }
        call.done_ = true;
    }

    bool done_ = false;
    std::string result_;
};

inline std::string js(WebKitWebView* view, const std::string& body) {
    JsCall call(view, body);
    return call.wait();
}

inline nlohmann::json js_json(WebKitWebView* view, const std::string& body) {
    const auto text = js(view, body);
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return nlohmann::json("not JSON: " + text);
    return value;
}

// Saves the visible part of the page as SCREENSHOT_DIR/NAME.png; false when it could not.
inline bool screenshot(WebKitWebView* view, const std::string& name) {
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& shot = *static_cast<Shot*>(data);
            shot.surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            shot.done = true;
        },
        &shot);
    if (!pump_until([&] { return shot.done; }) || !shot.surface) return false;
    std::filesystem::create_directories(VESSIK_SCREENSHOT_DIR);
    const auto path = std::filesystem::path(VESSIK_SCREENSHOT_DIR) / (name + ".png");
    const bool saved =
        cairo_surface_write_to_png(shot.surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(shot.surface);
    return saved;
}

}  // namespace vessik::testing
