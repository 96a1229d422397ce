// The walk keeps its own stack of levels instead of recursing, and holds each level's listing
// in memory rather than an open directory: a crafted image nesting thousands of directories
// can then neither overflow the worker thread's small stack nor exhaust file descriptors. The
// order of work, and so which failure comes first, is that of the plain recursive walk.
#include "windows_media/copy_tree.hpp"

#include <vector>

#include "backend/util/system_error.hpp"
#include "backend/write/event.hpp"
#include "windows_media/directory_listing.hpp"
#include "windows_media/file_copy.hpp"

namespace vessik::windows_media {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t buffer_size = 1 << 20;

struct Level {
    fs::path dst;
    std::vector<fs::directory_entry> entries;
    std::size_t next = 0;
};

// Creates the destination directory and lists the source: one level of the walk.
Result<Level> enter(const fs::path& src, const fs::path& dst) {
    std::error_code error;
    fs::create_directories(dst, error);  // mode 0777 before the umask
    if (error) return fail(backend::system_error_text(error.value()));
    auto entries = list_directory(src);
    if (!entries) return fail(std::move(entries.error()));
    return Level{dst, std::move(*entries)};
}

}  // namespace

Outcome copy_tree(const fs::path& src, const fs::path& dst, const std::optional<fs::path>& skip,
                  const SettleFile& settle, const StopRequested& stop) {
    std::vector<char> buffer(buffer_size);
    std::vector<Level> stack;
    auto first = enter(src, dst);
    if (!first) return fail(std::move(first.error()));
    stack.push_back(std::move(*first));

    while (!stack.empty()) {
        if (stop && stop()) return fail(backend::stopped_text);
        Level& level = stack.back();
        if (level.next == level.entries.size()) {
            stack.pop_back();
            continue;
        }
        const fs::path path = level.entries[level.next++].path();
        const fs::path target = level.dst / path.filename();

        std::error_code error;
        const auto status = fs::status(path, error);  // symbolic links followed
        if (error) return fail(backend::system_error_text(error.value()));
        if (fs::is_directory(status)) {
            auto nested = enter(path, target);
            if (!nested) return fail(std::move(nested.error()));
            stack.push_back(std::move(*nested));
            continue;
        }
        if (skip && *skip == path) continue;
        if (auto copied = copy_file_contents(path, target, buffer, settle, stop); !copied) {
            if (stop && stop()) return fail(backend::stopped_text);
            return fail("复制失败: " + backend::system_error_text(copied.error()));
        }
    }
    return {};
}

}  // namespace vessik::windows_media
