// The copy walks the image with the inspection's own walk (tree_walk), so every check the
// inspection made is made again on what is actually read: the image may have changed since.
// Each file is read through a descriptor opened without following links and checked to be a
// regular file, so a link or device put in a file's place is refused, never read. The
// destination side is reached through directory descriptors too, and files are created
// exclusively and without following links: on a freshly erased volume a name that exists
// already can only be a second entry of the image that FAT takes for the same name, which
// must not silently replace the first.
#include "windows_media/copy_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/write/event.hpp"
#include "windows_media/file_copy.hpp"
#include "windows_media/settle_queue.hpp"
#include "windows_media/tree_walk.hpp"

namespace vessik::windows_media {
namespace {

namespace fs = std::filesystem;
using backend::UniqueFd;

constexpr std::size_t buffer_size = 1 << 20;

std::string refused(const WalkFault& fault) {
    return "复制失败: " + fault.path + ": " + fault.text;
}

// The text of a walk that ended early, for the copy.
std::string copy_text(const WalkFault& fault) {
    switch (fault.kind) {
        case Refusal::system:   // a directory that cannot be listed, an entry that cannot be read
        case Refusal::visitor:  // already final
            return fault.text;
        case Refusal::names:
            return "复制失败: " + fault.text;
        default:
            return refused(fault);
    }
}

class Copy : public TreeVisitor {
  public:
    Copy(const fs::path& src, UniqueFd dst, const std::optional<fs::path>& skip,
         const HandOver& hand_over, const StopRequested& stop)
        : src_(src), skip_(skip), hand_over_(hand_over), stop_(stop), buffer_(buffer_size) {
        dst_.push_back(std::move(dst));
    }

    // An existing directory is accepted, but only a directory: no link is followed.
    Outcome enter(const std::string& name, const fs::path&) override {
        if (stopped()) return fail(backend::stopped_text);
        const int parent = dst_.back().get();
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(backend::last_system_error());
        UniqueFd dir(
            ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return fail(backend::last_system_error());
        dst_.push_back(std::move(dir));
        return {};
    }

    void leave() override { dst_.pop_back(); }

    Outcome file(const TreeFile& file) override {
        if (stopped()) return fail(backend::stopped_text);
        if (skip_ && *skip_ == src_ / file.relative) return {};
        auto in = open_tree_file(file.dir_fd, file.name, file.relative);
        if (!in) return fail(refused(in.error()));
        const int out = ::openat(dst_.back().get(), file.name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (out < 0)
            return fail("复制失败: " + shown_path(file.relative) + ": " +
                        backend::last_system_error());
        if (auto copied = copy_file_contents(in->get(), out, buffer_, hand_over_, stop_); !copied) {
            if (stopped()) return fail(backend::stopped_text);
            return fail("复制失败: " + backend::system_error_text(copied.error()));
        }
        return {};
    }

  private:
    const fs::path& src_;
    const std::optional<fs::path>& skip_;
    bool stopped() const { return stop_ && stop_(); }

    const HandOver& hand_over_;
    const StopRequested& stop_;
    std::vector<char> buffer_;
    std::vector<UniqueFd> dst_;  // the destination directory of each level entered
};

}  // namespace

Outcome copy_tree(const fs::path& src, const fs::path& dst, const std::optional<fs::path>& skip,
                  const SettleFile& settle, const StopRequested& stop) {
    std::error_code error;
    fs::create_directories(dst, error);  // mode 0777 before the umask
    if (error) return fail(backend::system_error_text(error.value()));
    UniqueFd root(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return fail(backend::last_system_error());
    // Without a settle a file is only closed, and that is done at once.
    std::optional<SettleQueue> queue;
    HandOver hand_over;
    if (settle) {
        queue.emplace(settle);
        hand_over = [&queue](int fd) { return queue->hand_over(fd); };
    }
    Copy copy(src, std::move(root), skip, hand_over, stop);
    const auto walked = walk_tree(src, {}, copy);
    // Every file handed over is settled before the copy ends, even one that has failed.
    const auto settled = queue ? queue->finish() : std::expected<void, int>{};
    if (!walked) return fail(copy_text(walked.error()));
    if (!settled) return fail("复制失败: " + backend::system_error_text(settled.error()));
    return {};
}

}  // namespace vessik::windows_media
