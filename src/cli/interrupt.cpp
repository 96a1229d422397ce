// A signal handler may only do what is async-signal-safe: it writes one byte to the pipe and
// puts the default action back. The pipe's write end is the one thing it must find without
// arguments, so it lives in an atomic that only catch_signals and the destructor set.
#include "cli/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "backend/tools/cloexec_pipe.hpp"
#include "backend/util/system_error.hpp"

namespace vessik::cli {
namespace {

std::atomic<int> signal_pipe{-1};
constexpr int caught[] = {SIGINT, SIGTERM};

void noted(int signal) {
    const int saved = errno;
    const char byte = 1;
    if (const int fd = signal_pipe.load(); fd >= 0) (void)::write(fd, &byte, 1);
    ::signal(signal, SIG_DFL);
    errno = saved;
}

}  // namespace

Result<Interrupt> Interrupt::make() {
    auto pipe = backend::make_cloexec_pipe();
    if (!pipe) return fail(backend::system_error_text(pipe.error()));
    // A full pipe (signals in a storm) must not block the handler.
    if (::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK) != 0)
        return fail(backend::last_system_error());
    return Interrupt(std::move(pipe->read), std::move(pipe->write));
}

void Interrupt::arm() {
    signal_pipe.store(write_.get());
    armed_ = true;
    struct sigaction action {};
    action.sa_handler = noted;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : caught) ::sigaction(signal, &action, nullptr);
}

Interrupt::~Interrupt() {
    if (!armed_) return;
    for (const int signal : caught) ::signal(signal, SIG_DFL);
    signal_pipe.store(-1);
}

bool Interrupt::requested() const {
    pollfd fd{read_.get(), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

}  // namespace vessik::cli
