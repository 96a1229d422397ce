// The shell's state shared by its pieces (window, asset scheme, bridge). Main thread only,
// except the command thread, which is safe to post to from there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string_view>

#include "shell/command_thread.hpp"
#include "shell/gtk/file_dialog.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/shell.hpp"

namespace vessik::shell {

struct Shell::Parts {
    const core::Core* core = nullptr;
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

// Whether `uri` is on the page's own origin (the asset scheme on its host).
bool is_own_origin(std::string_view uri);

// Injects the bridge script and delivers its messages to the dispatcher.
void install_bridge(WebKitUserContentManager* manager, Shell::Parts& parts);

}  // namespace vessik::shell
