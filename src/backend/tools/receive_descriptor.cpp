// A descriptor passed over a Unix socket (SCM_RIGHTS, with one byte of ordinary data), made
// close-on-exec as it arrives where the system can (MSG_CMSG_CLOEXEC: Linux); a Mac marks it
// right after, its tool starts inheriting only the descriptors they name.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/tools/cloexec_pipe.hpp"

namespace vessik::backend {

UniqueFd receive_cloexec_descriptor(int socket) {
#ifdef MSG_CMSG_CLOEXEC
    constexpr int flags = MSG_CMSG_CLOEXEC;
#else
    constexpr int flags = 0;
#endif
    char byte = 0;
    iovec data{&byte, 1};
    union {
        cmsghdr header;
        char space[CMSG_SPACE(sizeof(int))];
    } control{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.space;
    message.msg_controllen = sizeof control.space;
    ssize_t n;
    do n = ::recvmsg(socket, &message, flags);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return {};

    // The control buffer has room for one header only, so there is no next one to look at
    // (glibc's CMSG_NXTHDR would also call a function that a Mac's C library lacks).
    UniqueFd received;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return received;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (!received)
            received = UniqueFd(fd);
        else
            ::close(fd);
    }
    if (flags == 0 && received && ::fcntl(received.get(), F_SETFD, FD_CLOEXEC) != 0) return {};
    return received;
}

}  // namespace vessik::backend
