// The native open-file dialog for pick_image on macOS: an NSOpenPanel with the one filter
// "Disk images" (iso, img, any letter case), shown on the main thread whatever thread asks,
// answered when the user closes it.
#pragma once

#include <functional>
#include <memory>

#include "core/dispatch.hpp"

namespace vessik::shell {

class CocoaImageDialog : public core::FileDialog {
  public:
    CocoaImageDialog();
    ~CocoaImageDialog() override;
    CocoaImageDialog(const CocoaImageDialog&) = delete;
    CocoaImageDialog& operator=(const CocoaImageDialog&) = delete;

    // Main thread only: the window the panel is attached to as a sheet (null: a free panel).
    void set_parent(void* ns_window);

    // Any thread; returns at once. `done` runs on the main thread.
    void open(std::function<void(std::optional<std::filesystem::path>)> done) override;

    // Shared with panels still open when this object is gone.
    struct Parent;

  private:
    std::shared_ptr<Parent> parent_;
};

}  // namespace vessik::shell
