// pipe2, SOCK_CLOEXEC and MSG_CMSG_CLOEXEC set close-on-exec as the descriptor is made, so a tool
// started by another thread at that moment cannot inherit an end and hold our reader open.
#include "backend/tools/cloexec_pipe.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vessik::backend {

std::expected<PipeEnds, int> make_cloexec_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::expected<PipeEnds, int> make_cloexec_socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return std::unexpected(errno);
    return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace vessik::backend
