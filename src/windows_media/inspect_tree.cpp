// The layout checks look names up without regard to case, as Windows itself does. The walk is
// the one the copy makes too (tree_walk), with the same checks, so what the inspection accepts
// is what the copy accepts, and a tree changed in between is refused by the copy.
#include "windows_media/inspect_tree.hpp"

#include <algorithm>
#include <string>

#include "windows_media/find_case.hpp"
#include "windows_media/tree_walk.hpp"

namespace vessik::windows_media {
namespace {

namespace fs = std::filesystem;

bool is_regular_following_links(const std::optional<fs::path>& path) {
    std::error_code ignored;
    return path && fs::is_regular_file(*path, ignored);
}

// Whether the install image is install.esd (there is no install.wim).
Result<bool> check_layout(const fs::path& root) {
    const auto sources = find_case(root, "sources");
    if (!sources) return fail("缺少 sources 目录");
    const auto boot_wim = find_case(*sources, "boot.wim");
    if (!boot_wim) return fail("缺少 sources/boot.wim");
    auto install = find_case(*sources, "install.wim");
    const bool esd = !install;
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
    return esd;
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    return std::ranges::equal(text, lower, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// Counts every regular file and sorts out an oversized one.
class Inspection : public TreeVisitor {
  public:
    Inspection(const fs::path& root, std::uint64_t& total, std::optional<fs::path>& split_wim,
               bool esd_install)
        : root_(root), total_(total), split_wim_(split_wim), esd_install_(esd_install) {}

    Outcome enter(const std::string&, const fs::path&) override { return {}; }
    void leave() override {}

    Outcome file(const TreeFile& file) override {
        const auto size = static_cast<std::uint64_t>(file.status.st_size);
        if (size > UINT64_MAX - total_) return fail("文件大小溢出");
        total_ += size;
        if (size < fat32_oversize) return {};
        const std::string text = shown_path(file.relative);
        if (equals_ignoring_ascii_case(
                text, esd_install_ ? "sources/install.esd" : "sources/install.wim")) {
            split_wim_ = root_ / file.relative;
            return {};
        }
        return fail("FAT32 不支持大文件 " + text);
    }

  private:
    const fs::path& root_;
    std::uint64_t& total_;
    std::optional<fs::path>& split_wim_;
    bool esd_install_;
};

// The texts of the checks that name no entry stay as they are; the newer ones name it.
std::string inspection_text(const WalkFault& fault) {
    switch (fault.kind) {
        case Refusal::repeated:
        case Refusal::too_deep:
            return fault.text + ": " + fault.path;
        default:
            return fault.text;
    }
}

}  // namespace

Outcome visit(const fs::path& dir, const fs::path& root, std::uint64_t& total,
              std::optional<fs::path>& split_wim, bool esd_install) {
    fs::path start = dir.lexically_relative(root);
    if (start == ".") start.clear();
    Inspection inspection(root, total, split_wim, esd_install);
    if (auto walked = walk_tree(dir, start, inspection); !walked)
        return fail(inspection_text(walked.error()));
    return {};
}

Result<TreeSummary> inspect_tree(const fs::path& root) {
    auto esd = check_layout(root);
    if (!esd) return fail(std::move(esd.error()));
    TreeSummary summary;
    if (auto walked = visit(root, root, summary.total_bytes, summary.split_wim, *esd); !walked)
        return fail(std::move(walked.error()));
    summary.split_needs_export = *esd && summary.split_wim;
    return summary;
}

}  // namespace vessik::windows_media
