// Descriptors rather than paths: a path is resolved again at every use, and between two uses
// the image may have turned any of its components into a link to somewhere else. Each level
// of the walk holds its directory open (the depth limit bounds how many), and reads its whole
// listing before descending, so the order of work is that of a plain recursive walk while the
// stack stays on the heap. Directories are recorded by device and inode for the whole walk,
// not only along the current branch: a crafted image can point many directory records at one
// extent, level after level, which is no cycle but would be walked 2^N times.
#include "windows_media/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "backend/util/system_error.hpp"
#include "backend/util/utf8.hpp"
#include "windows_media/fat_names.hpp"

namespace vessik::windows_media {
namespace {

namespace fs = std::filesystem;
using backend::UniqueFd;

std::unexpected<WalkFault> refuse(Refusal kind, const fs::path& relative, std::string text = {}) {
    if (text.empty()) text = refusal_text(kind);
    return std::unexpected(WalkFault{kind, shown_path(relative), std::move(text)});
}

std::unexpected<WalkFault> system_fault(const fs::path& relative, int error) {
    return refuse(Refusal::system, relative, backend::system_error_text(error));
}

// The refusal for an entry of type `mode`, or nothing for a regular file or directory.
std::optional<Refusal> type_refusal(mode_t mode) {
    if (S_ISREG(mode) || S_ISDIR(mode)) return std::nullopt;
    return S_ISLNK(mode) ? Refusal::symlink : Refusal::special;
}

// The names in the directory, in the order the file system gives them; stops with too_many
// once more than `budget` have been read.
std::expected<std::vector<std::string>, WalkFault> list_names(int dir_fd, const fs::path& relative,
                                                              std::size_t& budget) {
    // fdopendir takes over the descriptor it is given, and reads from its offset: a fresh one.
    const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return system_fault(relative, errno);
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        const int error = errno;
        ::close(own);
        return system_fault(relative, error);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (budget == 0) {
            auto fault = refuse(Refusal::too_many, relative / entry->d_name);  // before closedir
            ::closedir(dir);
            return fault;
        }
        --budget;
        names.emplace_back(entry->d_name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) return system_fault(relative, error);
    return names;
}

// Opens the directory `name` of `dir_fd` without following a link. A link in its place fails
// the open with ENOTDIR rather than ELOOP (O_DIRECTORY is checked first), so a failure is told
// apart by the entry's own status.
std::expected<UniqueFd, WalkFault> open_directory(int dir_fd, const std::string& name,
                                                  const fs::path& relative) {
    UniqueFd fd(::openat(dir_fd, name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd) return fd;
    const int error = errno;
    struct stat status {};
    if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode))
        return refuse(Refusal::symlink, relative);
    return system_fault(relative, error);
}

struct Level {
    UniqueFd fd;
    fs::path relative;
    std::vector<std::string> names;
    std::size_t next = 0;
};

class Walk {
  public:
    Walk(TreeVisitor& visitor, const WalkLimits& limits)
        : visitor_(visitor), depth_limit_(limits.depth), budget_(limits.entries) {}

    std::expected<void, WalkFault> run(const fs::path& dir, const fs::path& start) {
        UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return system_fault(start, errno);
        auto first = open_level(std::move(fd), start);
        if (!first) return std::unexpected(std::move(first.error()));
        stack_.push_back(std::move(*first));

        while (!stack_.empty()) {
            Level& level = stack_.back();
            if (level.next == level.names.size()) {
                stack_.pop_back();
                if (!stack_.empty()) visitor_.leave();
                continue;
            }
            const std::string& name = level.names[level.next++];
            if (auto done = step(level.fd.get(), name, level.relative / name); !done) return done;
        }
        return {};
    }

  private:
    // A directory's descriptor, checked and listed, becomes a level of the walk.
    std::expected<Level, WalkFault> open_level(UniqueFd fd, const fs::path& relative) {
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) return system_fault(relative, errno);
        if (!S_ISDIR(status.st_mode)) return system_fault(relative, ENOTDIR);
        if (!seen_.emplace(status.st_dev, status.st_ino).second)
            return refuse(Refusal::repeated, relative);
        auto names = list_names(fd.get(), relative, budget_);
        if (!names) return std::unexpected(std::move(names.error()));
        if (auto clash = fat_name_clash(*names, shown_path(relative)))
            return refuse(Refusal::names, relative, std::move(*clash));
        return Level{std::move(fd), relative, std::move(*names)};
    }

    std::expected<void, WalkFault> step(int dir_fd, const std::string& name,
                                        const fs::path& relative) {
        struct stat status {};
        if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return system_fault(relative, errno);
        if (const auto refusal = type_refusal(status.st_mode)) return refuse(*refusal, relative);
        if (S_ISREG(status.st_mode)) {
            if (auto visited = visitor_.file({dir_fd, name, relative, status}); !visited)
                return refuse(Refusal::visitor, relative, std::move(visited.error()));
            return {};
        }
        if (stack_.size() > depth_limit_) return refuse(Refusal::too_deep, relative);
        auto fd = open_directory(dir_fd, name, relative);  // it may have changed since the status
        if (!fd) return std::unexpected(std::move(fd.error()));
        auto level = open_level(std::move(*fd), relative);
        if (!level) return std::unexpected(std::move(level.error()));
        if (auto entered = visitor_.enter(name, relative); !entered)
            return refuse(Refusal::visitor, relative, std::move(entered.error()));
        stack_.push_back(std::move(*level));
        return {};
    }

    TreeVisitor& visitor_;
    std::size_t depth_limit_;
    std::size_t budget_;
    std::vector<Level> stack_;
    std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace

std::string refusal_text(Refusal kind) {
    switch (kind) {
        case Refusal::symlink:
            return "镜像含有不支持的符号链接";
        case Refusal::special:
            return "镜像含有不支持的文件类型";
        case Refusal::repeated:
            return "镜像含有重复的目录";
        case Refusal::too_deep:
            return "镜像目录层级过深";
        case Refusal::too_many:
            return "镜像含有过多文件";
        case Refusal::system:
        case Refusal::names:
        case Refusal::visitor:
            break;
    }
    return {};
}

std::string shown_path(const fs::path& relative) {
    std::string text = backend::lossy_utf8(relative.native());
    std::ranges::replace(text, '\\', '/');
    return text;
}

std::expected<void, WalkFault> walk_tree(const fs::path& dir, const fs::path& start,
                                         TreeVisitor& visitor, const WalkLimits& limits) {
    return Walk(visitor, limits).run(dir, start);
}

std::expected<UniqueFd, WalkFault> open_tree_file(int dir_fd, const std::string& name,
                                                  const fs::path& relative) {
    // O_NONBLOCK: a pipe put in the file's place must not hang the open; O_NOCTTY: nor may a
    // terminal become ours.
    UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) return refuse(Refusal::symlink, relative);
        return system_fault(relative, errno);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return system_fault(relative, errno);
    if (!S_ISREG(status.st_mode))
        return refuse(type_refusal(status.st_mode).value_or(Refusal::special), relative);
    // A regular file after all: reads block as usual again, whatever its file system makes of
    // the flag.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return system_fault(relative, errno);
    return fd;
}

Result<UniqueFd> open_tree_file(const fs::path& root, const fs::path& relative) {
    const auto failed = [](const WalkFault& fault) {
        return fail("复制失败: " + fault.path + ": " + fault.text);
    };
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!dir) return fail("复制失败: " + backend::last_system_error());
    fs::path reached;
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        const std::string name = part->native();
        reached /= name;
        if (std::next(part) == relative.end()) {
            auto file = open_tree_file(dir.get(), name, reached);
            if (!file) return failed(file.error());
            return std::move(*file);
        }
        auto next = open_directory(dir.get(), name, reached);
        if (!next) return failed(next.error());
        dir = std::move(*next);
    }
    return fail("复制失败: " + backend::system_error_text(EISDIR));  // an empty relative path
}

}  // namespace vessik::windows_media
