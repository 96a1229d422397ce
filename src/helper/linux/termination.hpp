// Keeping the helper alive for as long as its job runs, whatever happens to the front end that
// started it, and turning SIGTERM into an orderly end of the job.
#pragma once

#include <functional>
#include <thread>

#include "backend/util/unique_fd.hpp"

namespace vessik::helper {

// Leaves the front end's session and process group, so that its terminal's signals (Ctrl-C,
// Ctrl-\, Ctrl-Z, a closed terminal) no longer reach us, and ignores those signals for the
// case that we cannot leave (started as a process group leader). A job that erases a disk must
// not be cut short by the terminal that asked for it: it would leave the disk half-written
// and our mounts and loop devices behind.
void detach_from_terminal();

// While it lives, SIGTERM calls `on_terminate` on a thread of its own (the handler itself only
// writes a byte to a pipe, which is safe in a signal handler). After it is gone SIGTERM is
// ignored: the job's outcome has been written by then. One at a time per process.
class TerminationWatch {
  public:
    explicit TerminationWatch(std::function<void()> on_terminate);
    ~TerminationWatch();
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

    // False when the pipe or the handler could not be set up; SIGTERM then ends the process.
    bool active() const { return thread_.joinable(); }

  private:
    backend::UniqueFd read_;
    backend::UniqueFd write_;
    std::thread thread_;
};

}  // namespace vessik::helper
