// fork rather than posix_spawn: the identity must change in the child, between the fork and the
// exec, where only async-signal-safe calls may run. Everything the child needs (the argument
// vector, the candidate files, the environment, the groups) is built before the fork; the child
// only moves descriptors, changes its identity, checks it and executes. A pipe closed by the
// exec tells the parent whether the tool started, and if not, why.
#include "backend/linux/linux_run_as_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "backend/tools/cloexec_pipe.hpp"

extern char** environ;

namespace vessik::backend::linux_os {
namespace {

// What the child does, with nothing left to allocate. Returns only on failure, with the errno.
struct ChildPlan {
    const std::optional<UserIdentity>* user;
    std::vector<std::pair<int, int>> moves;  // (from, to): standard descriptors and passed ones
    int first_free;                          // above every descriptor in `moves`
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<std::string> files;  // the program in each folder of PATH, in order
};

int become(const UserIdentity& user) {
    if (::setgroups(user.groups.size(), user.groups.data()) != 0) return errno;
    if (::setresgid(user.gid, user.gid, user.gid) != 0) return errno;
    if (::setresuid(user.uid, user.uid, user.uid) != 0) return errno;
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return errno;
    if (r != user.uid || e != user.uid || s != user.uid || rg != user.gid || eg != user.gid ||
        sg != user.gid)
        return EPERM;
    // No way back: root's ids are out of reach, and no set-user-ID program raises the tool.
    if (user.uid != 0 && (::setresuid(0, 0, 0) == 0 || ::setegid(0) == 0)) return EPERM;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    return 0;
}

int run_child(ChildPlan& plan) {
    // Every source first out of the way of every target, then into place (dup2 clears the
    // close-on-exec flag of the copy it makes).
    std::vector<std::pair<int, int>>& moves = plan.moves;
    for (auto& [from, to] : moves) {
        if (from < 0) continue;
        from = ::fcntl(from, F_DUPFD_CLOEXEC, plan.first_free);
        if (from < 0) return errno;
    }
    for (const auto& [from, to] : moves) {
        if (from < 0) {
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null < 0 || ::dup2(null, to) < 0) return errno;
            continue;
        }
        if (::dup2(from, to) < 0) return errno;
    }
    // Nothing else of ours reaches the tool.
    for (int fd = 3; fd < plan.first_free; ++fd)
        if (std::ranges::none_of(moves, [fd](const auto& m) { return m.second == fd; }))
            (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (::syscall(SYS_close_range, static_cast<unsigned>(plan.first_free), ~0U,
                  CLOSE_RANGE_CLOEXEC) != 0)
        return errno;
    if (*plan.user)
        if (const int error = become(**plan.user); error != 0) return error;
    int error = ENOENT;
    for (const auto& file : plan.files) {
        ::execve(file.c_str(), plan.argv.data(), plan.envp.data());
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) return errno;
        if (errno != ENOENT && errno != ENOTDIR) error = errno;
    }
    return error;
}

}  // namespace

std::expected<UserIdentity, int> user_identity(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        error != 0 || !found)
        return std::unexpected(error != 0 ? error : ESRCH);
    UserIdentity user{uid, found->pw_gid, std::vector<gid_t>(64)};
    int count = static_cast<int>(user.groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, user.groups.data(), &count) < 0) {
        user.groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, user.groups.data(), &count) < 0)
            return std::unexpected(ESRCH);
    }
    user.groups.resize(static_cast<std::size_t>(count));
    return user;
}

std::expected<ToolRun, int> run_tool_as(const std::optional<UserIdentity>& user,
                                        std::string_view program,
                                        const std::vector<std::string>& args, int input,
                                        std::span<const PassedFd> pass) {
    auto out = make_cloexec_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_cloexec_pipe();
    if (!err) return std::unexpected(err.error());
    auto report = make_cloexec_pipe();
    if (!report) return std::unexpected(report.error());

    ChildPlan plan{&user, {{input, 0}, {out->write.get(), 1}, {err->write.get(), 2}}, 0, {}, {},
                   {}};
    for (const auto& passed : pass) plan.moves.emplace_back(passed.fd, passed.as);
    for (const auto& [from, to] : plan.moves)
        plan.first_free = std::max({plan.first_free, from + 1, to + 1});

    const std::string name(program);
    std::vector<std::string> arguments{name};
    arguments.insert(arguments.end(), args.begin(), args.end());
    for (auto& argument : arguments) plan.argv.push_back(argument.data());
    plan.argv.push_back(nullptr);
    const char* search = std::getenv("PATH");
    const std::string path_list = search ? search : "/usr/bin:/bin";
    std::string path_entry = "PATH=" + path_list;
    if (user) {
        // The user's tool gets nothing of our environment but where tools are.
        plan.envp = {path_entry.data(), nullptr};
    } else {
        for (char** e = environ; *e; ++e) plan.envp.push_back(*e);
        plan.envp.push_back(nullptr);
    }
    if (name.find('/') != std::string::npos) {
        plan.files.push_back(name);
    } else {
        for (std::size_t at = 0; at <= path_list.size();) {
            const auto end = std::min(path_list.find(':', at), path_list.size());
            const std::string folder = path_list.substr(at, end - at);
            plan.files.push_back((folder.empty() ? "." : folder) + "/" + name);
            at = end + 1;
        }
    }

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) {
        const int error = run_child(plan);
        (void)!::write(report->write.get(), &error, sizeof error);
        ::_exit(127);
    }
    report->write.reset();
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report->read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        (void)wait_for(pid);
        return std::unexpected(error);
    }
    return collect_tool(pid, std::move(*out), std::move(*err));
}

}  // namespace vessik::backend::linux_os
