// The self-pipe form of signal handling: the handler does the one thing that is safe there, a
// write to a pipe, and a thread that reads the pipe does the rest. A handler (rather than a
// blocked signal taken by sigwait) also leaves the tools we start with SIGTERM's default action
// and an unblocked signal mask, as a handler does not survive exec.
#include "helper/linux/termination.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "backend/tools/cloexec_pipe.hpp"

namespace vessik::helper {
namespace {

// Where the handler writes: the one piece of process-wide state here, as a signal handler can
// reach nothing else. -1 while no watch is active.
std::atomic<int> termination_pipe{-1};

constexpr char terminate_byte = 'T';
constexpr char quit_byte = 'Q';

extern "C" void on_sigterm(int) {
    const int saved = errno;
    if (const int fd = termination_pipe.load(); fd >= 0) (void)::write(fd, &terminate_byte, 1);
    errno = saved;
}

}  // namespace

void detach_from_terminal() {
    (void)::setsid();  // fails only for a process group leader, which the signals below cover
    for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU})
        ::signal(signal, SIG_IGN);
}

TerminationWatch::TerminationWatch(std::function<void()> on_terminate) {
    auto ends = backend::make_cloexec_pipe();
    if (!ends) return;
    // Never block in the handler, however many signals arrive before the thread reads them.
    if (::fcntl(ends->write.get(), F_SETFL, O_NONBLOCK) != 0) return;
    read_ = std::move(ends->read);
    write_ = std::move(ends->write);
    termination_pipe.store(write_.get());
    struct sigaction action {};
    action.sa_handler = on_sigterm;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(SIGTERM, &action, nullptr) != 0) {
        termination_pipe.store(-1);
        return;
    }
    thread_ = std::thread([fd = read_.get(), on_terminate = std::move(on_terminate)] {
        for (;;) {
            char byte = 0;
            const ssize_t n = ::read(fd, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || byte == quit_byte) return;
            on_terminate();
        }
    });
}

TerminationWatch::~TerminationWatch() {
    if (!thread_.joinable()) return;
    ::signal(SIGTERM, SIG_IGN);
    termination_pipe.store(-1);
    // The pipe is far from full, so the write cannot fail for want of room.
    (void)::write(write_.get(), &quit_byte, 1);
    thread_.join();
}

}  // namespace vessik::helper
