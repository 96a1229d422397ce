// macOS (like the BSDs) can switch SIGPIPE off for one descriptor, F_SETNOSIGPIPE, and has no
// sigtimedwait to take a pending signal without waiting: the switch is set on the write end,
// and neither the thread's signal mask nor any other descriptor is touched.
#include "backend/tools/sigpipe_guard.hpp"

#include <fcntl.h>

namespace vessik::backend {

SigpipeGuard::SigpipeGuard(int write_end) {
    // Set on a descriptor this process just made; it can fail only for a bad descriptor, and
    // then there is no write to guard.
    ::fcntl(write_end, F_SETNOSIGPIPE, 1);
}

SigpipeGuard::~SigpipeGuard() = default;

}  // namespace vessik::backend
