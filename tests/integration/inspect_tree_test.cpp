// inspect_tree on real fixture trees: each layout refusal, entry types, the FAT32 size limit
// at its exact boundary (sparse files, nothing large is written), and crafted deep trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.hpp"
#include "support/threads.hpp"
#include "support/windows_tree.hpp"
#include "windows_media/inspect_tree.hpp"

namespace vessik::windows_media {
namespace {

namespace fs = std::filesystem;
using namespace vessik::testing;

constexpr std::uint64_t limit = 4'294'967'295;  // the largest FAT32 file

struct Expected {
    std::uint64_t total_bytes;
    std::optional<std::string> split_wim;  // relative to the root
};

struct InspectCase {
    const char* label;
    std::function<void(const fs::path&)> build;
    Result<Expected> expected;
};

// The valid tree of windows_tree, with `change` applied.
std::function<void(const fs::path&)> tree_with(std::function<void(const fs::path&)> change) {
    return [change](const fs::path& root) {
        windows_tree(root);
        change(root);
    };
}

TEST(InspectTree, FixtureTrees) {
    const std::uint64_t base = windows_tree_bytes;
    const std::uint64_t base_without_install = base - 11;
    const InspectCase cases[] = {
        {"valid tree", windows_tree, Expected{base, std::nullopt}},
        {"empty root", [](const fs::path&) {}, fail("缺少 sources 目录")},
        {"sources is a file", [](const fs::path& r) { write_file(r / "sources", "x"); },
         fail("缺少 sources/boot.wim")},
        {"no boot.wim", tree_with([](const fs::path& r) { fs::remove(r / "sources/boot.wim"); }),
         fail("缺少 sources/boot.wim")},
        {"neither install image",
         tree_with([](const fs::path& r) { fs::remove(r / "sources/install.wim"); }),
         fail("缺少 install.wim 或 install.esd")},
        {"install.esd instead of install.wim", tree_with([](const fs::path& r) {
             fs::rename(r / "sources/install.wim", r / "sources/install.esd");
         }),
         Expected{base, std::nullopt}},
        {"no efi", tree_with([](const fs::path& r) { fs::remove_all(r / "efi"); }),
         fail("缺少 EFI 启动目录")},
        {"efi without boot", tree_with([](const fs::path& r) { fs::remove_all(r / "efi/boot"); }),
         fail("缺少 EFI 启动目录")},
        {"boot.wim is a directory", tree_with([](const fs::path& r) {
             fs::remove(r / "sources/boot.wim");
             fs::create_directory(r / "sources/boot.wim");
         }),
         fail("缺少 Windows UEFI 启动文件")},
        {"install.wim a directory beside a valid install.esd", tree_with([](const fs::path& r) {
             fs::remove(r / "sources/install.wim");
             fs::create_directory(r / "sources/install.wim");
             write_file(r / "sources/install.esd", "esd");
         }),
         fail("缺少 Windows UEFI 启动文件")},
        {"no boot loader",
         tree_with([](const fs::path& r) { fs::remove(r / "efi/boot/bootx64.efi"); }),
         fail("缺少 Windows UEFI 启动文件")},
        {"bootaa64.efi alone", tree_with([](const fs::path& r) {
             fs::rename(r / "efi/boot/bootx64.efi", r / "efi/boot/bootaa64.efi");
         }),
         Expected{base, std::nullopt}},
        {"bootx64.efi a directory beside a valid bootaa64.efi", tree_with([](const fs::path& r) {
             fs::rename(r / "efi/boot/bootx64.efi", r / "efi/boot/bootaa64.efi");
             fs::create_directory(r / "efi/boot/bootx64.efi");
         }),
         fail("缺少 Windows UEFI 启动文件")},
        {"upper-case names",
         [](const fs::path& r) {
             write_file(r / "SOURCES/BOOT.WIM", "b");
             write_file(r / "SOURCES/INSTALL.WIM", "i");
             write_file(r / "EFI/BOOT/BOOTX64.EFI", "l");
         },
         Expected{3, std::nullopt}},
        {"symbolic link deep in the tree", tree_with([](const fs::path& r) {
             fs::create_symlink("../../setup.exe", r / "support/logging/link");
         }),
         fail("镜像含有不支持的符号链接")},
        {"boot loader is a link to a valid file", tree_with([](const fs::path& r) {
             fs::rename(r / "efi/boot/bootx64.efi", r / "loader.efi");
             fs::create_symlink("../../loader.efi", r / "efi/boot/bootx64.efi");
         }),
         fail("镜像含有不支持的符号链接")},
        {"named pipe", tree_with([](const fs::path& r) {
             ASSERT_EQ(::mkfifo((r / "boot/pipe").c_str(), 0644), 0);
         }),
         fail("镜像含有不支持的文件类型")},
        {"install.wim of the largest FAT32 size",
         tree_with([](const fs::path& r) { sparse_file(r / "sources/install.wim", limit); }),
         Expected{base_without_install + limit, std::nullopt}},
        {"install.wim one byte larger",
         tree_with([](const fs::path& r) { sparse_file(r / "sources/install.wim", limit + 1); }),
         Expected{base_without_install + limit + 1, "sources/install.wim"}},
        {"oversized image in on-disk case",
         [](const fs::path& r) {
             write_file(r / "SOURCES/Boot.wim", "b");
             sparse_file(r / "SOURCES/Install.WIM", 5ull << 30);
             write_file(r / "Efi/Boot/bootx64.EFI", "l");
         },
         Expected{1 + (5ull << 30) + 1, "SOURCES/Install.WIM"}},
        {"oversized install.esd", tree_with([](const fs::path& r) {
             fs::remove(r / "sources/install.wim");
             sparse_file(r / "sources/install.esd", limit + 1);
         }),
         fail("FAT32 不支持大文件 sources/install.esd")},
        // FAT ignores case: one of the two would overwrite or merge into the other.
        {"files differing only in case",
         tree_with([](const fs::path& r) { write_file(r / "SETUP.EXE", "MZ"); }),
         fail("镜像含有仅大小写不同的文件名: SETUP.EXE 和 setup.exe")},
        {"folders differing only in case, deeper down", tree_with([](const fs::path& r) {
             write_file(r / "support/Boot/a.txt", "a");
             fs::create_directories(r / "support/BOOT");
         }),
         fail("镜像含有仅大小写不同的文件名: support/BOOT 和 support/Boot")},
        {"oversized install.wim in a subfolder", tree_with([](const fs::path& r) {
             sparse_file(r / "x64/sources/install.wim", limit + 1);
         }),
         fail("FAT32 不支持大文件 x64/sources/install.wim")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        char name[] = "/tmp/vessik-inspect-XXXXXX";
        const fs::path root = ::mkdtemp(name);
        c.build(root);
        const auto result = inspect_tree(root);
        if (!c.expected) {
            EXPECT_EQ(result, fail(c.expected.error()));
        } else if (!result) {
            ADD_FAILURE() << result.error();
        } else {
            EXPECT_EQ(result->total_bytes, c.expected->total_bytes);
            if (c.expected->split_wim)
                EXPECT_EQ(result->split_wim, root / *c.expected->split_wim);
            else
                EXPECT_EQ(result->split_wim, std::nullopt);
        }
        fs::remove_all(root);
    }
}

TEST(InspectTree, CraftedDeepTreesOnASmallStack) {
    const fs::path root = deep_scratch();
    windows_tree(root);
    // A thousand levels, all within the length a path may have: walked to the bottom.
    deep_tree(root / "boot", 1000, 7);
    on_small_stack([&] {
        const auto summary = inspect_tree(root);
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->total_bytes, windows_tree_bytes + 7);
    });
    // Ten thousand levels, as a crafted image may nest them: the walk goes down until paths
    // grow too long to name and refuses with the system's text, without running out of stack.
    deep_tree(root / "support", 10'000, 1);
    on_small_stack(
        [&] { EXPECT_EQ(inspect_tree(root), fail("File name too long (os error 36)")); });
    remove_tree(root);
}

}  // namespace
}  // namespace vessik::windows_media
