// The layout checks look names up without regard to case, as Windows itself does. The walk
// keeps an explicit stack of listings in memory instead of recursing, so a crafted image
// nesting thousands of directories cannot overflow the worker thread's small stack; entries
// are still met in the order of a depth-first recursive walk. FAT compares names without
// regard to case, so two entries of one directory whose names differ only in case would become
// one on the stick: the second copied would overwrite or merge into the first.
#include "windows_media/inspect_tree.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "backend/util/system_error.hpp"
#include "backend/util/utf8.hpp"
#include "windows_media/directory_listing.hpp"
#include "windows_media/find_case.hpp"

namespace vessik::windows_media {
namespace {

namespace fs = std::filesystem;

bool is_regular_following_links(const std::optional<fs::path>& path) {
    std::error_code ignored;
    return path && fs::is_regular_file(*path, ignored);
}

Outcome check_layout(const fs::path& root) {
    const auto sources = find_case(root, "sources");
    if (!sources) return fail("缺少 sources 目录");
    const auto boot_wim = find_case(*sources, "boot.wim");
    if (!boot_wim) return fail("缺少 sources/boot.wim");
    auto install = find_case(*sources, "install.wim");
    if (!install) install = find_case(*sources, "install.esd");
    if (!install) return fail("缺少 install.wim 或 install.esd");
    const auto efi = find_case(root, "efi");
    const auto efi_boot = efi ? find_case(*efi, "boot") : std::nullopt;
    if (!efi_boot) return fail("缺少 EFI 启动目录");

    if (!is_regular_following_links(boot_wim) || !is_regular_following_links(install))
        return fail("缺少 Windows UEFI 启动文件");
    auto loader = find_case(*efi_boot, "bootx64.efi");
    if (!loader) loader = find_case(*efi_boot, "bootaa64.efi");
    if (!is_regular_following_links(loader)) return fail("缺少 Windows UEFI 启动文件");
    return {};
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    return std::ranges::equal(text, lower, [](char a, char b) { return ascii_lower(a) == b; });
}

// "镜像含有仅大小写不同的文件名: A 和 B" for the first such pair of `entries` in byte order
// (the same whatever order the file system lists them in), paths relative to the root.
Outcome check_case_collisions(const std::vector<fs::directory_entry>& entries,
                              const std::string& relative) {
    std::vector<std::pair<std::string, std::string>> names;  // folded, as on disk
    names.reserve(entries.size());
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        std::string folded = name;
        std::ranges::transform(folded, folded.begin(), ascii_lower);
        names.emplace_back(std::move(folded), std::move(name));
    }
    std::ranges::sort(names);
    const auto pair = std::ranges::adjacent_find(
        names, [](const auto& a, const auto& b) { return a.first == b.first; });
    if (pair == names.end()) return {};
    const auto shown = [&](const std::string& name) {
        std::string text = backend::lossy_utf8(relative.empty() ? name : relative + "/" + name);
        std::ranges::replace(text, '\\', '/');
        return text;
    };
    return fail("镜像含有仅大小写不同的文件名: " + shown(pair->second) + " 和 " +
                shown(std::next(pair)->second));
}

struct Level {
    std::string relative;  // "" for the root, else "a/b"
    std::vector<fs::directory_entry> entries;
    std::size_t next = 0;
};

Result<Level> enter(const fs::path& dir, std::string relative) {
    auto entries = list_directory(dir);
    if (!entries) return fail(std::move(entries.error()));
    if (auto distinct = check_case_collisions(*entries, relative); !distinct)
        return fail(std::move(distinct.error()));
    return Level{std::move(relative), std::move(*entries)};
}

// Regular file: count it, and sort out an oversized one.
Outcome visit_file(const fs::directory_entry& entry, const std::string& relative,
                   std::uint64_t& total, std::optional<fs::path>& split_wim) {
    std::error_code error;
    const std::uint64_t size = fs::file_size(entry.path(), error);
    if (error) return fail(backend::system_error_text(error.value()));
    if (size > UINT64_MAX - total) return fail("文件大小溢出");
    total += size;
    if (size < fat32_oversize) return {};

    std::string text = backend::lossy_utf8(relative);
    std::ranges::replace(text, '\\', '/');
    if (equals_ignoring_ascii_case(text, "sources/install.wim")) {
        split_wim = entry.path();
        return {};
    }
    return fail("FAT32 不支持大文件 " + text);
}

}  // namespace

Outcome visit(const fs::path& dir, const fs::path& root, std::uint64_t& total,
              std::optional<fs::path>& split_wim) {
    const auto start = dir.lexically_relative(root);
    auto first = enter(dir, start.empty() || start == "." ? std::string() : start.string());
    if (!first) return fail(std::move(first.error()));
    std::vector<Level> stack;
    stack.push_back(std::move(*first));

    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.entries.size()) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = level.entries[level.next++];
        const std::string name = entry.path().filename().string();
        std::string relative = level.relative.empty() ? name : level.relative + "/" + name;

        std::error_code error;
        const auto type = entry.symlink_status(error).type();
        if (error) return fail(backend::system_error_text(error.value()));
        switch (type) {
            case fs::file_type::directory: {
                auto nested = enter(entry.path(), std::move(relative));
                if (!nested) return fail(std::move(nested.error()));
                stack.push_back(std::move(*nested));
                break;
            }
            case fs::file_type::regular:
                if (auto counted = visit_file(entry, relative, total, split_wim); !counted)
                    return counted;
                break;
            case fs::file_type::symlink:
                return fail("镜像含有不支持的符号链接");
            default:
                return fail("镜像含有不支持的文件类型");
        }
    }
    return {};
}

Result<TreeSummary> inspect_tree(const fs::path& root) {
    if (auto layout = check_layout(root); !layout) return fail(std::move(layout.error()));
    TreeSummary summary;
    if (auto walked = visit(root, root, summary.total_bytes, summary.split_wim); !walked)
        return fail(std::move(walked.error()));
    return summary;
}

}  // namespace vessik::windows_media
