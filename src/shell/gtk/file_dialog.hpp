// The native open-file dialog for pick_image: one filter "Disk images", shown on the main loop
// whatever thread asks, answered when the user closes it.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "core/dispatch.hpp"

namespace vessik::shell {

class GtkImageDialog : public core::FileDialog {
  public:
    GtkImageDialog() = default;
    GtkImageDialog(const GtkImageDialog&) = delete;
    GtkImageDialog& operator=(const GtkImageDialog&) = delete;

    // Main thread only. The dialog holds the window weakly: it may be gone when the user asks.
    void set_parent(GtkWindow* parent);

    // Any thread; returns at once. `done` runs on the main loop.
    void open(std::function<void(std::optional<std::filesystem::path>)> done) override;

  private:
    // A weak reference is safe to read from any thread; shared so that a dialog waiting on the
    // main loop still finds it after this object is gone.
    struct WeakWindow {
        GWeakRef ref;
        WeakWindow() { g_weak_ref_init(&ref, nullptr); }
        ~WeakWindow() { g_weak_ref_clear(&ref); }
    };
    std::shared_ptr<WeakWindow> parent_ = std::make_shared<WeakWindow>();
};

}  // namespace vessik::shell
