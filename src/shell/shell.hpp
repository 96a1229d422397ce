// The desktop shell as the app, the benchmarks and the window tests see it, whatever the
// toolkit: one fixed window showing the compiled-in page under its content policy, each page
// request carried to core::invoke on a command thread of its own and its answer carried back,
// the close guard, the native open-file dialog, and a way onto the UI thread. CMake builds one
// implementation: gtk/ (GTK 3 + WebKitGTK) or cocoa/ (AppKit + WKWebView).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "backend/util/result.hpp"
#include "core/dispatch.hpp"
#include "shell/context.hpp"

namespace vessik::shell {

class Shell {
  public:
    Shell();
    // Closes the window if it is still open and joins the command thread.
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Serves `core`: the page's requests go to core::invoke, close requests ask
    // core::may_close. `core` must outlive the shell.
    void serve(const core::Core& core);

    // The native open-file dialog, parented to the window once it is open.
    core::FileDialog& file_dialog();

    // Opens the window and starts loading the page; fails when there is no display. Does not
    // wait: callers that drive the event loop themselves (tests) use this.
    Outcome open(const Context& context);
    // open(), then the event loop until the window has closed.
    Outcome run(const Context& context);
    bool closed() const;

    // Runs `work` on the UI thread once `delay` has passed; callable from any thread.
    void on_ui_thread(std::function<void()> work, std::chrono::milliseconds delay = {});

    // UI thread: runs `body` as the body of an async function in the page; `done` gets its
    // value as JSON, or the failure text when it threw or rejected.
    void run_script(const std::string& body, std::function<void(Result<std::string>)> done);

    // The toolkit's own state; only the toolkit's files (and its own tests) look inside.
    struct Parts;
    Parts& parts() const { return *parts_; }

  private:
    std::unique_ptr<Parts> parts_;
};

}  // namespace vessik::shell
