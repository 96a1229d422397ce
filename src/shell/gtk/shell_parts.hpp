// The shell's state shared by its pieces (window, asset scheme, bridge). Main thread only,
// except the command thread, which is safe to post to from there.
#pragma once

#include <optional>

#include "shell/command_thread.hpp"
#include "shell/gtk/file_dialog.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/shell.hpp"

namespace vessik::shell {

struct Shell::Parts {
    Dispatcher dispatcher;
    CloseGuard close_guard;
    GtkImageDialog dialog;
    std::optional<Context> context;
    std::optional<CommandThread> commands;
    GObjectPtr<WebKitWebContext> web_context;
    GtkWidget* window = nullptr;  // owned by GTK as a toplevel until destroyed
    WebKitWebView* view = nullptr;
    bool closed = false;
};

// Serves the asset table on the app's scheme and refuses everything on the IPC scheme.
void register_schemes(WebKitWebContext* context, const Shell::Parts& parts);

// Injects the bridge script and delivers its messages to the dispatcher.
void install_bridge(WebKitUserContentManager* manager, Shell::Parts& parts);

}  // namespace vessik::shell
