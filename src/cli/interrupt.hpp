// Ctrl-C (and SIGTERM) while a job runs: instead of ending the process in the middle of a write,
// the signal is noted on a pipe that the job's code can wait on, so the job is stopped and the
// terminal can say what the stick holds. A second signal ends the process at once, as usual.
#pragma once

#include <utility>

#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::cli {

class Interrupt {
  public:
    // The pipe; nothing is caught yet, so Ctrl-C still ends the process at once (while the
    // user is asked to confirm). Only one may exist at a time.
    static Result<Interrupt> make();
    // Catches the signals from now on, until this is destroyed: from here on a stop has to be
    // clean.
    void arm();
    ~Interrupt();
    Interrupt(Interrupt&& other) noexcept
        : read_(std::move(other.read_)),
          write_(std::move(other.write_)),
          armed_(std::exchange(other.armed_, false)) {}
    Interrupt& operator=(Interrupt&&) = delete;

    // Readable once a signal came.
    int fd() const { return read_.get(); }
    // Whether a signal came.
    bool requested() const;

  private:
    Interrupt(backend::UniqueFd read, backend::UniqueFd write)
        : read_(std::move(read)), write_(std::move(write)) {}
    backend::UniqueFd read_;
    backend::UniqueFd write_;
    bool armed_ = false;
};

}  // namespace vessik::cli
