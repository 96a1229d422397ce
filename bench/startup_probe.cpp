// The desktop app exactly as main() starts it, plus one observer: once the page has drawn it
// prints the wall-clock time (ms since the epoch) at which the page became ready, from the
// page's own navigation timing, then stays idle so its memory can be measured.
#include <cstdio>

#include "app/context_thread.hpp"
#include "core/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/shell.hpp"

namespace {

struct Probe {
    vessik::shell::Shell* shell;
    bool asked = false;
};

// The module script sets the marker at the end of its first run, just before
// DOMContentLoaded, so the event's start time is when the page became ready.
constexpr const char* ready_time = R"(
    if (document.documentElement.dataset.ready !== "1") return null;
    const navigation = performance.getEntriesByType("navigation")[0];
    return performance.timeOrigin + navigation.domContentLoadedEventStart;)";

gboolean poll(gpointer data) {
    auto& probe = *static_cast<Probe*>(data);
    if (probe.asked) return G_SOURCE_CONTINUE;
    probe.asked = true;
    webkit_web_view_call_async_javascript_function(
        probe.shell->view(), ready_time, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto& probe = *static_cast<Probe*>(data);
            probe.asked = false;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, nullptr);
            if (value && jsc_value_is_number(value)) {
                std::printf("ready %.3f\n", jsc_value_to_double(value));
                std::fflush(stdout);
                probe.asked = true;  // done: never ask again
            }
            if (value) g_object_unref(value);
        },
        &probe);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    using namespace vessik;
    auto platform = runtime::make_platform();
    // The core outlives the shell, whose command thread may still be answering at the end.
    core::Core core{core::Shared{}, runtime::make_services(*platform), nullptr};
    shell::Shell shell;
    core.dialog = &shell.file_dialog();
    shell.serve(core);
    auto context = app::build_context_on_large_stack();
    if (!context) return 101;
    Probe probe{&shell};
    g_timeout_add(5, poll, &probe);
    if (!shell.run(*context)) return 101;
    return 0;
}
