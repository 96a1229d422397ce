// The command table: the one place where command names are bound to commands, their
// arguments decoded and their answers sent back. Also the close guard's decision.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands.hpp"

namespace vessik::core {

// One answer to the page: a JSON text, or the failure text.
using Reply = std::function<void(Result<std::string>)>;

// The native open-file dialog, as the shell provides it. `open` returns at once and calls
// `done` later, from any thread, with the chosen path or nothing (cancel or fault).
class FileDialog {
  public:
    virtual ~FileDialog() = default;
    virtual void open(std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// The image the app was opened with (its one argument, or a file the system hands over), which
// the page takes as the chosen image when it starts. Set on the thread that starts the app or
// the GUI thread, read on the command thread.
class InitialImage {
  public:
    void set(std::filesystem::path path) {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }
    std::optional<std::filesystem::path> get() const {
        std::lock_guard lock(mutex_);
        return path_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> path_;
};

struct Core {
    Shared shared;
    Services services;
    FileDialog* dialog = nullptr;
    std::shared_ptr<InitialImage> initial_image = std::make_shared<InitialImage>();
};

// Decodes start_job's arguments in the order image, device, mode, confirmation; the argument
// error of the first key that is missing or does not decode.
Result<StartJob> decode_start_job(const Args& args);

// Runs the named command and answers through `reply` (pick_image answers later, when its
// dialog closes; initial_image answers the InitialImage's path, or null). False, with no answer,
// when the name is not in the table.
bool dispatch(const Core& core, std::string_view name, const Args& args, const Reply& reply);

// Whether the window may close now: never while a job is busy or the job lock is broken.
bool may_close(const Shared& shared);

}  // namespace vessik::core
