// inspect_tree on real fixture trees: each layout refusal, entry types, the FAT32 size limit
// at its exact boundary (sparse files, nothing large is written), names FAT takes for one, and
// the crafted trees a hostile image can hold: too deep, one directory met twice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/mount.h>

#include <algorithm>

#include "support/files.hpp"
#include "support/mount_namespace.hpp"
#include "support/outcome_text.hpp"
#include "support/threads.hpp"
#include "support/windows_tree.hpp"
#include "windows_media/copy_tree.hpp"
#include "windows_media/inspect_tree.hpp"
#include "windows_media/tree_walk.hpp"

namespace vessik::windows_media {
namespace {

namespace fs = std::filesystem;
using namespace vessik::testing;

constexpr std::uint64_t limit = 4'294'967'295;  // the largest FAT32 file

struct Expected {
    std::uint64_t total_bytes;
    std::optional<std::string> split_wim;  // relative to the root
    bool needs_export = false;
};

struct InspectCase {
    const char* label;
    std::function<void(const fs::path&)> build;
    Result<Expected> expected;
};

// The valid tree of windows_tree, with `change` applied.
std::function<void(const fs::path&)> tree_with(const std::function<void(const fs::path&)>& change) {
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
        // An ESD's solid resources cannot be split: it is exported to a WIM first.
        {"oversized install.esd", tree_with([](const fs::path& r) {
             fs::remove(r / "sources/install.wim");
             sparse_file(r / "sources/install.esd", limit + 1);
         }),
         Expected{base_without_install + limit + 1, "sources/install.esd", true}},
        {"install.esd of the largest FAT32 size", tree_with([](const fs::path& r) {
             fs::remove(r / "sources/install.wim");
             sparse_file(r / "sources/install.esd", limit);
         }),
         Expected{base_without_install + limit, std::nullopt}},
        // Only the install image is exported: an ESD beside install.wim is just a large file.
        {"oversized install.esd beside install.wim",
         tree_with([](const fs::path& r) { sparse_file(r / "sources/install.esd", limit + 1); }),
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
            EXPECT_EQ(result->split_wim, c.expected->split_wim.transform(
                                             [&](const std::string& path) { return root / path; }));
            EXPECT_EQ(result->split_needs_export, c.expected->needs_export);
        }
        fs::remove_all(root);
    }
}

// "d/d/…/d", `levels` of them, after `prefix`.
std::string nested(const std::string& prefix, int levels) {
    std::string path = prefix;
    for (int i = 0; i < levels; ++i) path += "/d";
    return path;
}

TEST(InspectTree, DepthIsBounded) {
    const fs::path root = deep_scratch();
    windows_tree(root);
    // boot and 127 levels below it: as deep as the walk goes, to the bottom.
    deep_tree(root / "boot", static_cast<int>(max_tree_depth) - 1, 7);
    on_small_stack([&] {
        const auto summary = inspect_tree(root);
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->total_bytes, windows_tree_bytes + 7);
    });
    // One level more, and ten thousand as a crafted image may nest them: refused where the
    // bound is crossed, before paths grow too long to name or the stack runs out.
    const std::string too_deep = "镜像目录层级过深: ";
    deep_tree(root / "efi", static_cast<int>(max_tree_depth), 1);
    EXPECT_EQ(inspect_tree(root), fail(too_deep + nested("efi", max_tree_depth)));
    remove_tree(root / "efi");
    windows_tree(root);
    deep_tree(root / "support", 10'000, 1);
    on_small_stack(
        [&] { EXPECT_EQ(inspect_tree(root), fail(too_deep + nested("support", max_tree_depth))); });
    remove_tree(root);
}

// FAT drops trailing dots and spaces and compares names by their upper case, as Windows reads
// them: two such names in one directory would leave one file shadowed or overwritten.
TEST(InspectTree, NamesThatFatTakesForOne) {
    const std::string same = "镜像含有仅大小写不同的文件名: ";
    const struct {
        const char* label;
        std::vector<std::string> names;  // created in x/ ("/" at the end: a directory)
        std::optional<std::string> refused;
    } cases[] = {
        {"trailing dot", {"foo", "foo."}, same + "x/foo 和 x/foo."},
        {"trailing space", {"foo", "foo "}, same + "x/foo 和 x/foo "},
        {"trailing dots and spaces",
         {"foo.txt", "foo.txt. . "},
         same + "x/foo.txt 和 x/foo.txt. . "},
        {"a directory and a file", {"Boot/", "boot."}, same + "x/Boot 和 x/boot."},
        {"ASCII case", {"a.txt", "A.TXT"}, same + "x/A.TXT 和 x/a.txt"},
        {"Latin-1 case",
         {"\xC3\xA4.txt", "\xC3\x84.txt"},
         same + "x/\xC3\x84.txt 和 x/\xC3\xA4.txt"},
        {"Greek, final sigma",
         {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
         same + "x/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 和 x/\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
        {"Cyrillic case",
         {"\xD0\xB4.txt", "\xD0\x94.txt"},
         same + "x/\xD0\x94.txt 和 x/\xD0\xB4.txt"},
        {"fullwidth Latin",
         {"\xEF\xBC\xA1", "\xEF\xBD\x81"},
         same + "x/\xEF\xBC\xA1 和 x/\xEF\xBD\x81"},
        // Kept apart by FAT as well, so accepted.
        {"a dot inside the name", {"foo", "foo.txt", "fo.o"}, std::nullopt},
        {"a leading dot", {"foo", ".foo", " foo"}, std::nullopt},
        {"sharp s is no double s",
         {"stra\xC3\x9F"
          "e",
          "STRASSE"},
         std::nullopt},
        {"composed and decomposed accents", {"\xC3\xA9", "e\xCC\x81"}, std::nullopt},
        {"different bytes that are not UTF-8", {"a\xC3", "a\xE3"}, std::nullopt},
        {"case outside the BMP", {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir root;
        windows_tree(root.path());
        for (const auto& name : c.names) {
            if (name.ends_with('/'))
                fs::create_directories(root / "x" / name.substr(0, name.size() - 1));
            else
                write_file(root / "x" / name, "x");
        }
        EXPECT_EQ(outcome_text(inspect_tree(root.path())), c.refused.value_or("ok"));
    }
}

// A directory met twice is refused wherever the second meeting is, not only inside itself:
// records of a crafted image pointing level after level at one extent are no cycle, yet a
// walk that follows them all takes 2^N steps. Bind mounts in a private mount namespace show
// one directory at two places, as such an image does.
TEST(InspectTree, DirectoryMetTwice) {
    ScratchDir scratch;
    const fs::path root = scratch / "iso";
    windows_tree(root);
    fs::create_directories(root / "boot" / "loop");
    write_file(scratch / "shared" / "f", "f");  // outside the image: met only through the ladder
    fs::create_directories(root / "ladder" / "a");
    fs::create_directories(root / "ladder" / "b");
    const std::string second =
        std::next(fs::directory_iterator(root / "ladder"))->path().filename();
    std::string why;
    const auto texts = in_private_mount_namespace(
        [&]() -> std::string {
            std::string text;
            // A directory that contains itself.
            if (auto error = bind_mount(root / "boot", root / "boot" / "loop"); !error.empty())
                return "bind: " + error;
            text += outcome_text(inspect_tree(root)) + "\n";
            text += outcome_text(copy_tree(root, scratch / "copy", std::nullopt)) + "\n";
            ::umount2((root / "boot" / "loop").c_str(), MNT_DETACH);
            // Two records of one directory side by side.
            for (const char* side : {"a", "b"})
                if (auto error = bind_mount(scratch / "shared", root / "ladder" / side);
                    !error.empty())
                    return "bind: " + error;
            text += outcome_text(inspect_tree(root));
            return text;
        },
        why);
    if (!texts) GTEST_SKIP() << why;
    EXPECT_EQ(*texts,
              "镜像含有重复的目录: boot/loop\n"
              "复制失败: boot/loop: 镜像含有重复的目录\n"
              "镜像含有重复的目录: ladder/" +
                  second);
}

// What the walk shows its visitor, and its bound on entries, on a tree small enough to count.
TEST(TreeWalk, VisitsRegularFilesInOrderUpToTheEntryBound) {
    struct Recorder : TreeVisitor {
        std::vector<std::string> seen;
        Outcome enter(const std::string&, const fs::path& relative) override {
            seen.push_back("enter " + relative.string());
            return {};
        }
        void leave() override { seen.push_back("leave"); }
        Outcome file(const TreeFile& file) override {
            seen.push_back(file.relative.string() + " " + std::to_string(file.status.st_size));
            return {};
        }
    };
    ScratchDir root;
    write_file(root / "a" / "b" / "c.txt", "abc");  // five entries in all
    write_file(root / "d.txt", "d");
    fs::create_directories(root / "e");

    Recorder recorder;
    ASSERT_TRUE(walk_tree(root.path(), {}, recorder, WalkLimits{.entries = 5}));
    std::ranges::sort(recorder.seen);  // listing order is the file system's
    EXPECT_EQ(recorder.seen,
              (std::vector<std::string>{"a/b/c.txt 3", "d.txt 1", "enter a", "enter a/b", "enter e",
                                        "leave", "leave", "leave"}));

    write_file(root / "e" / "f", "f");
    Recorder counted;
    const auto walked = walk_tree(root.path(), {}, counted, WalkLimits{.entries = 5});
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().kind, Refusal::too_many);
    EXPECT_EQ(walked.error().text, "镜像含有过多文件");
}

}  // namespace
}  // namespace vessik::windows_media
