// The desktop app exactly as main() starts it, plus one observer: once the page has drawn it
// prints the wall-clock time (ms since the epoch) at which the page became ready, from the
// page's own navigation timing, then stays idle so its memory can be measured. It uses the
// shell's interface only, so it measures whichever toolkit the build chose.
#include <chrono>
#include <cstdio>
#include <string>

#include "app/context_thread.hpp"
#include "core/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace {

using namespace std::chrono_literals;

// The module script sets the marker at the end of its first run, just before
// DOMContentLoaded, so the event's start time is when the page became ready.
constexpr const char* ready_time = R"(
    if (document.documentElement.dataset.ready !== "1") return null;
    const navigation = performance.getEntriesByType("navigation")[0];
    return performance.timeOrigin + navigation.domContentLoadedEventStart;)";

// Asks the page every 5 ms until it answers a time; then never again.
void poll(vessik::shell::Shell& shell) {
    shell.run_script(ready_time, [&shell](vessik::Result<std::string> answer) {
        if (answer && *answer != "null") {
            std::printf("ready %s\n", answer->c_str());
            std::fflush(stdout);
            return;
        }
        shell.on_ui_thread([&shell] { poll(shell); }, 5ms);
    });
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
    shell.on_ui_thread([&shell] { poll(shell); }, 5ms);
    if (!shell.run(*context)) return 101;
    return 0;
}
