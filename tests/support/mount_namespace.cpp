// Private mount namespaces for tests; see mount_namespace.hpp. A child process rather than the
// test's own: unsharing would change the mounts every later test of the process sees.
#include "support/mount_namespace.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/util/unique_fd.hpp"

namespace vessik::testing {
namespace {

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string enter_own_mount_namespace() {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0 ||
        ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        return std::strerror(errno);
    return {};
}

std::optional<std::string> in_private_mount_namespace(const std::function<std::string()>& work,
                                                      std::string& why) {
    if (::geteuid() != 0) {
        why = "needs root for a mount namespace";
        return std::nullopt;
    }
    int ends[2];
    if (::pipe(ends) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    backend::UniqueFd read_end(ends[0]), write_end(ends[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (child == 0) {
        // The first byte says whether the namespace could be had: 'n' and why, or 'y' and
        // the work's text.
        if (const auto failed = enter_own_mount_namespace(); !failed.empty()) {
            write_all(write_end.get(), "n" + failed);
            ::_exit(0);
        }
        write_all(write_end.get(), "y" + work());
        ::_exit(0);
    }
    write_end.reset();
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A crash of the work is the test's failure, not a reason to skip: it comes back as text.
    if (text.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended abnormally, wait status " + std::to_string(status);
    if (text[0] == 'n') {
        why = "no private mount namespace: " + text.substr(1);
        return std::nullopt;
    }
    return text.substr(1);
}

std::string bind_mount(const std::string& from, const std::string& to) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return std::strerror(errno);
    return {};
}

}  // namespace vessik::testing
