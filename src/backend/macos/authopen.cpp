// With -stdoutpipe, authopen's standard output must be a socket: the descriptor travels as
// SCM_RIGHTS ancillary data with one byte of ordinary data. Its exit status says whether the
// user allowed the open; a descriptor that arrives with a failing status is closed unused.
#include "backend/macos/authopen.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/tools/process.hpp"
#include "backend/tools/spawn_actions.hpp"

namespace vessik::backend::macos {
namespace {

std::expected<void, int> set_cloexec(int fd) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(errno);
    return {};
}

// The first descriptor that arrives on `socket` before it ends; any others are closed.
UniqueFd receive_descriptor(int socket) {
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
    do n = ::recvmsg(socket, &message, 0);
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
    return received;
}

}  // namespace

std::expected<UniqueFd, int> authopen(const ToolPath& tools, const std::string& path,
                                      Access access) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return std::unexpected(errno);
    UniqueFd ours(ends[0]), theirs(ends[1]);
    for (const int fd : ends)
        if (auto ok = set_cloexec(fd); !ok) return std::unexpected(ok.error());

    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"-stdoutpipe"};
    if (access == Access::read_write) args.insert(args.end(), {"-o", std::to_string(O_RDWR)});
    args.push_back(path);
    const auto pid = spawn_tool(tools, "authopen", args, actions.get());
    if (!pid) return std::unexpected(pid.error());
    // Only the child may hold the other end, or the receive below never sees it end.
    theirs.reset();

    UniqueFd received = receive_descriptor(ours.get());
    ours.reset();
    const auto status = wait_for(*pid);
    if (!status) return std::unexpected(status.error());
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || !received)
        return std::unexpected(EACCES);
    if (auto ok = set_cloexec(received.get()); !ok) return std::unexpected(ok.error());
    return received;
}

}  // namespace vessik::backend::macos
