// A write to a pipe whose reader has gone must fail with EPIPE, not end the process with
// SIGPIPE: a tool that exits before reading all of its input is an error text for the user.
// How that is arranged differs by system (see linux/ and posix/ sigpipe_guard.cpp).
#pragma once

#include <signal.h>

namespace vessik::backend {

// For as long as it lives, writes by the calling thread to `write_end` (a pipe's write end)
// raise no SIGPIPE; they fail with EPIPE. Create and destroy it on the same thread.
class SigpipeGuard {
  public:
    explicit SigpipeGuard(int write_end);
    // Not trivial where a variant restores the thread's signal mask (Linux).
    ~SigpipeGuard();  // NOLINT(performance-trivially-destructible)
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    [[maybe_unused]] sigset_t previous_{};  // the thread's mask, where a variant changes it
};

}  // namespace vessik::backend
