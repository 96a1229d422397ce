// A pipe of our own wakes the watching thread when the job is over, so that the thread never
// outlives the job however the front end behaves.
#include "helper/linux/cancel_watch.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "backend/tools/cloexec_pipe.hpp"
#include "core/helper_protocol.hpp"

namespace vessik::helper {
namespace {

constexpr std::size_t max_line = 4096;

}  // namespace

CancelWatch::CancelWatch(int in, std::string already_read, std::function<void()> stop) {
    auto wake = backend::make_cloexec_pipe();
    // Without a way to wake the thread there is no watching: the job runs to its end.
    if (!wake) return;
    wake_read_ = std::move(wake->read);
    wake_write_ = std::move(wake->write);
    thread_ = std::thread([this, in, pending = std::move(already_read), stop = std::move(stop)] {
        watch(in, pending, stop);
    });
}

CancelWatch::~CancelWatch() {
    wake_write_.reset();  // the read end sees its end
    if (thread_.joinable()) thread_.join();
}

void CancelWatch::watch(int in, std::string pending, const std::function<void()>& stop) const {
    char buffer[512];
    for (;;) {
        for (auto newline = pending.find('\n'); newline != std::string::npos;
             newline = pending.find('\n')) {
            if (core::is_cancel(std::string_view(pending).substr(0, newline))) {
                stop();
                return;
            }
            pending.erase(0, newline + 1);
        }
        if (pending.size() > max_line) return;  // nobody says anything meaningful that long
        pollfd fds[2] = {{in, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace vessik::helper
