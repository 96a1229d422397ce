// poll() reports POLLHUP on a pipe's read end once its last writer has closed, even while
// unread bytes remain; a pipe of our own wakes the thread when the job is over.
#include "helper/linux/hangup_watch.hpp"

#include <poll.h>

#include <cerrno>

#include "backend/tools/cloexec_pipe.hpp"

namespace vessik::helper {

HangupWatch::HangupWatch(int in, std::function<void()> hung_up) {
    auto wake = backend::make_cloexec_pipe();
    // Without a way to wake the thread there is no watching: the missing end frame still
    // ends the job, once the bytes before it are written.
    if (!wake) return;
    wake_read_ = std::move(wake->read);
    wake_write_ = std::move(wake->write);
    thread_ = backend::JoiningThread([this, in, hung_up = std::move(hung_up)] {
        pollfd fds[2] = {{in, 0, 0}, {wake_read_.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                hung_up();
                return;
            }
        }
    });
}

HangupWatch::~HangupWatch() {
    wake_write_.reset();  // the read end sees its end
    thread_.join();
}

}  // namespace vessik::helper
