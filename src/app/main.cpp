// The desktop app's start-up: the shared job state, the command dispatcher and the close guard
// handed to the shell, the application context built on a thread of its own, then the shell
// until the window closes. The process then ends at once, even while a job still runs. Its one
// argument, when given (a file manager's "Open with"), is the image the page starts with.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/arguments.hpp"
#include "app/context_thread.hpp"
#include "core/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace {

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vessik;
    core::Shared shared;
    auto platform = runtime::make_platform();
    shell::Shell shell;
    core::Core core{shared, runtime::make_services(*platform), &shell.file_dialog()};
    if (auto image = app::image_argument(argc, argv)) core.initial_image->set(std::move(*image));
    shell.serve(core);

    auto context = app::build_context_on_large_stack();
    if (!context) fatal(context.error());

    if (auto ran = shell.run(*context); !ran)
        fatal("failed to run desktop application: " + ran.error());
    // Job and worker threads must not keep the process alive, and nothing may be torn down
    // under them: leave without running destructors.
    std::fflush(nullptr);
    ::_exit(0);
}
