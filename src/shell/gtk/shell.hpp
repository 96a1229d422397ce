// The desktop shell on GTK 3 and WebKitGTK: one fixed window with a web view that shows the
// compiled-in page under its content policy, the invoke bridge to the command dispatcher, the
// close guard and the native open-file dialog. All of it lives on the GTK main thread; only
// the commands run on the shell's command thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string_view>

#include "backend/result.hpp"
#include "core/dispatch.hpp"
#include "shell/context.hpp"

namespace vessik::shell {

// Called once per page request on the command thread; false when it does not know the name.
using Dispatcher =
    std::function<bool(std::string_view name, const core::Args& args, const core::Reply& reply)>;
// Called on the main thread for each close request; false keeps the window open.
using CloseGuard = std::function<bool()>;

class Shell {
  public:
    Shell();
    // Closes the window if it is still open and joins the command thread.
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    void set_dispatcher(Dispatcher dispatcher);
    void set_close_guard(CloseGuard guard);
    // Serves `core`: its command table answers the page, its Job decides close requests.
    // `core` must outlive the shell.
    void serve(const core::Core& core);

    // The native open-file dialog, parented to the window once it is open.
    core::FileDialog& file_dialog();

    // Opens the window and starts loading the page; fails when there is no display. Does not
    // wait: callers that drive the main loop themselves (tests) use this.
    Outcome open(const Context& context);
    // open(), then the main loop until the window has closed.
    Outcome run(const Context& context);

    GtkWindow* window() const;
    WebKitWebView* view() const;
    bool closed() const;

    struct Parts;

  private:
    std::unique_ptr<Parts> parts_;
};

// Whether `uri` is on the page's own origin (the asset scheme on its host).
bool is_own_origin(std::string_view uri);

}  // namespace vessik::shell
