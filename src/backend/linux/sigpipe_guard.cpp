// Linux has no per-descriptor switch for SIGPIPE on a pipe, so the signal is blocked on this
// thread, and on the way out one that a write to a closed pipe left pending is taken without
// waiting (sigtimedwait with a zero timeout) before the old mask comes back.
#include "backend/tools/sigpipe_guard.hpp"

#include <pthread.h>

#include <ctime>

namespace vessik::backend {
namespace {

sigset_t sigpipe_only() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

SigpipeGuard::SigpipeGuard(int /*write_end*/) {
    const sigset_t pipe_only = sigpipe_only();
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
}

SigpipeGuard::~SigpipeGuard() {
    const sigset_t pipe_only = sigpipe_only();
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace vessik::backend
