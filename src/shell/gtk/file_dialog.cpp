// GtkFileChooserNative is the platform's own dialog (a portal where one runs, GTK's chooser
// otherwise). It is created and shown from an idle callback because GTK may only be touched on
// the main thread, while pick_image asks from the command thread, which must not wait for it.
#include "shell/gtk/file_dialog.hpp"

#include <string>

#include "core/image_kinds.hpp"

namespace vessik::shell {
namespace {

using Done = std::function<void(std::optional<std::filesystem::path>)>;

struct Request {
    std::shared_ptr<void> keep_parent_alive;
    GWeakRef* parent;
    Done done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    g_object_unref(dialog);
    request->done(std::move(chosen));
}

gboolean show_dialog(gpointer data) {
    auto* request = static_cast<Request*>(data);
    auto* parent = static_cast<GtkWindow*>(g_weak_ref_get(request->parent));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (parent) g_object_unref(parent);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, std::string(core::image_filter_name).c_str());
    // Patterns, not a custom filter: a desktop portal takes only patterns and types.
    for (const auto extension : core::image_extensions)
        gtk_file_filter_add_pattern(filter, core::any_case_pattern(extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating ref
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return G_SOURCE_REMOVE;
}

}  // namespace

void GtkImageDialog::set_parent(GtkWindow* parent) {
    g_weak_ref_set(&parent_->ref, parent);
}

void GtkImageDialog::open(Done done) {
    auto request = std::make_unique<Request>(Request{parent_, &parent_->ref, std::move(done)});
    g_idle_add(show_dialog, request.release());
}

}  // namespace vessik::shell
