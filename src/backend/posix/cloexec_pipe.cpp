// Plain POSIX (macOS has no pipe2): the flag is set right after the pipe is made. A tool that
// another thread starts in between may inherit an end for as long as it runs, which only delays
// the end of our read until that tool exits.
#include "backend/tools/cloexec_pipe.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vessik::backend {

std::expected<PipeEnds, int> make_cloexec_pipe() {
    int fds[2];
    if (::pipe(fds) != 0) return std::unexpected(errno);
    PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (const int fd : fds)
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(errno);
    return ends;
}

std::expected<PipeEnds, int> make_cloexec_socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return std::unexpected(errno);
    PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (const int fd : fds)
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(errno);
    return ends;
}

}  // namespace vessik::backend
