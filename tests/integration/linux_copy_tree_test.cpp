// find_case and copy_tree on real directory trees: lookups without regard to ASCII case, the
// copy with and without a skipped file, a target that fills up, entries that are no regular
// file or directory, names already on the target, a tree too deep, and a file of the image
// turned into a link after the inspection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "backend/tools/process.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/write/event.hpp"
#include "support/files.hpp"
#include "support/loop_device.hpp"
#include "support/mounts.hpp"
#include "support/outcome_text.hpp"
#include "support/threads.hpp"
#include "support/windows_tree.hpp"
#include "windows_media/copy_tree.hpp"
#include "windows_media/find_case.hpp"
#include "windows_media/inspect_tree.hpp"
#include "windows_media/tree_walk.hpp"

namespace vessik::windows_media {
namespace {

namespace fs = std::filesystem;
using namespace vessik::testing;

// A listening Unix socket's node at `path` (the socket itself is closed again).
void unix_socket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof address.sun_path);  // room for the terminating zero
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const backend::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

// Whether any file below `dir` holds `text`.
bool tree_holds(const fs::path& dir, const std::string& text) {
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_regular_file(ignored) && read_file(it->path()).find(text) != std::string::npos)
            return true;
    return false;
}

class Scratch : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/vessik-copy-XXXXXX";
        dir_ = ::mkdtemp(name);
    }
    void TearDown() override { remove_tree(dir_); }
    fs::path dir_;
};

using FindCase = Scratch;

struct FindCaseCase {
    const char* label;
    std::vector<std::string> files;  // names created in the directory ("x/" makes a directory)
    std::string wanted;
    std::optional<std::string> found;  // the entry's name as stored
};

TEST_F(FindCase, MatchesIgnoringOnlyAsciiCase) {
    const FindCaseCase cases[] = {
        {"upper case on disk", {"SOURCES/", "setup.exe"}, "sources", "SOURCES"},
        {"mixed case wanted", {"efi/"}, "EFI", "efi"},
        {"a file matches like a directory", {"Boot.Wim"}, "boot.wim", "Boot.Wim"},
        {"a longer name is no match", {"sourcesx/"}, "sources", std::nullopt},
        {"a shorter name is no match", {"source/"}, "sources", std::nullopt},
        {"non-ASCII letters are not folded",
         {"\xC3\x89"
          "fi/"},
         "\xC3\xA9"
         "fi",
         std::nullopt},
        {"non-ASCII letters identical match",
         {"\xC3\xA9"
          "fi/"},
         "\xC3\xA9"
         "FI",
         "\xC3\xA9"
         "fi"},
        {"a name that is not UTF-8 never matches", {"a\xFF"}, "a\xFF", std::nullopt},
        {"empty directory", {}, "sources", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path dir = dir_ / "case";
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& name : c.files) {
            if (name.ends_with('/'))
                fs::create_directory(dir / name.substr(0, name.size() - 1));
            else
                write_file(dir / name, "x");
        }
        EXPECT_EQ(find_case(dir, c.wanted),
                  c.found.transform([&](const std::string& name) { return dir / name; }));
    }
}

TEST_F(FindCase, FirstOfTwoInListingOrder) {
    fs::create_directory(dir_ / "Boot");
    fs::create_directory(dir_ / "BOOT");
    const auto first = fs::directory_iterator(dir_)->path();
    EXPECT_EQ(find_case(dir_, "boot"), first);
}

TEST_F(FindCase, NothingForAFileOrAMissingDirectory) {
    write_file(dir_ / "sources", "not a directory");
    EXPECT_EQ(find_case(dir_ / "sources", "boot.wim"), std::nullopt);
    EXPECT_EQ(find_case(dir_ / "missing", "boot.wim"), std::nullopt);
}

using CopyTree = Scratch;

TEST_F(CopyTree, CopiesEveryFileAndEmptyDirectory) {
    windows_tree(dir_ / "src");
    sparse_file(dir_ / "src" / "sources" / "install.wim", 3 << 20);  // any size the target takes
    ASSERT_TRUE(copy_tree(dir_ / "src", dir_ / "new" / "dst", std::nullopt));

    const fs::path dst = dir_ / "new" / "dst";  // missing parents are created
    for (const char* file : {"sources/boot.wim", "sources/install.wim", "efi/boot/bootx64.efi",
                             "setup.exe", "support/logging/readme.txt"})
        EXPECT_EQ(read_file(dst / file), read_file(dir_ / "src" / file)) << file;
    EXPECT_TRUE(fs::is_directory(dst / "boot" / "empty"));
    EXPECT_TRUE(fs::is_empty(dst / "boot" / "empty"));
}

TEST_F(CopyTree, SkipLeavesOutExactlyThatFile) {
    windows_tree(dir_ / "src");
    write_file(dir_ / "src" / "sources" / "lang.ini", "ini");
    ASSERT_TRUE(copy_tree(dir_ / "src", dir_ / "dst", dir_ / "src" / "sources" / "install.wim"));

    std::vector<std::string> sources;
    for (const auto& entry : fs::directory_iterator(dir_ / "dst" / "sources"))
        sources.push_back(entry.path().filename());
    std::ranges::sort(sources);
    EXPECT_EQ(sources, (std::vector<std::string>{"boot.wim", "lang.ini"}));
    EXPECT_EQ(read_file(dir_ / "dst" / "setup.exe"), "MZ");
}

// On a freshly erased volume a name that exists already can only be a second entry of the
// image that FAT takes for the same name: it is refused, never replaced, and a link found in
// the target is not followed. An existing directory is accepted.
TEST_F(CopyTree, NothingOnTheTargetIsReplacedOrFollowed) {
    windows_tree(dir_ / "src");
    write_file(dir_ / "outside", "not ours");
    const struct {
        const char* label;
        std::function<void(const fs::path& dst)> before;
        std::string expected;
    } cases[] = {
        {"an existing directory",
         [](const fs::path& dst) { fs::create_directories(dst / "sources"); }, "ok"},
        {"an existing file",
         [](const fs::path& dst) { write_file(dst / "setup.exe", "an older and longer file"); },
         "复制失败: setup.exe: File exists (os error 17)"},
        {"a link to a file outside",
         [&](const fs::path& dst) {
             fs::create_directories(dst);
             fs::create_symlink(dir_ / "outside", dst / "setup.exe");
         },
         "复制失败: setup.exe: File exists (os error 17)"},
        {"a link to a directory outside",
         [&](const fs::path& dst) {
             fs::create_directories(dst);
             fs::create_directory_symlink(dir_, dst / "support");
         },
         "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path dst = dir_ / "dst";
        fs::remove_all(dst);
        c.before(dst);
        EXPECT_EQ(outcome_text(copy_tree(dir_ / "src", dst, std::nullopt)), c.expected);
        EXPECT_EQ(read_file(dir_ / "outside"), "not ours");
        EXPECT_FALSE(fs::exists(dir_ / "logging"));
    }
}

// Entries that are neither a regular file nor a directory, met by the copy itself (the image
// may have changed since the inspection): refused with the entry's path, and nothing they lead
// to is read. A pipe would block an open without O_NONBLOCK for ever.
TEST_F(CopyTree, RefusesWhatIsNoFileOrDirectory) {
    write_file(dir_ / "secret" / "key", "secret");
    const struct {
        const char* label;
        std::function<void(const fs::path& src)> build;
        std::string expected;
    } cases[] = {
        {"a link to a file",
         [&](const fs::path& src) {
             fs::create_symlink(dir_ / "secret" / "key", src / "sources" / "lang.ini");
         },
         "复制失败: sources/lang.ini: 镜像含有不支持的符号链接"},
        {"a link to a directory",
         [&](const fs::path& src) {
             fs::create_directory_symlink(dir_ / "secret", src / "support" / "more");
         },
         "复制失败: support/more: 镜像含有不支持的符号链接"},
        {"a socket", [](const fs::path& src) { unix_socket(src / "boot" / "socket"); },
         "复制失败: boot/socket: 镜像含有不支持的文件类型"},
        {"a named pipe",
         [](const fs::path& src) { ASSERT_EQ(::mkfifo((src / "boot" / "pipe").c_str(), 0644), 0); },
         "复制失败: boot/pipe: 镜像含有不支持的文件类型"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path src = dir_ / "src", dst = dir_ / "dst";
        fs::remove_all(src);
        fs::remove_all(dst);
        windows_tree(src);
        c.build(src);
        EXPECT_EQ(outcome_text(copy_tree(src, dst, std::nullopt)), c.expected);
        EXPECT_FALSE(tree_holds(dst, "secret"));
    }
}

TEST_F(CopyTree, RefusesADeviceNode) {
    VESSIK_NEED_ROOT("to make a device node");
    windows_tree(dir_ / "src");
    ASSERT_EQ(::mknod((dir_ / "src" / "boot" / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)),
              0);
    EXPECT_EQ(outcome_text(copy_tree(dir_ / "src", dir_ / "dst", std::nullopt)),
              "复制失败: boot/null: 镜像含有不支持的文件类型");
}

TEST_F(CopyTree, UnlistableSourceGivesTheBareSystemText) {
    EXPECT_EQ(copy_tree(dir_ / "missing", dir_ / "dst", std::nullopt),
              fail("No such file or directory (os error 2)"));
    write_file(dir_ / "file", "x");
    EXPECT_EQ(copy_tree(dir_ / "src", dir_ / "file" / "dst", std::nullopt),
              fail("Not a directory (os error 20)"));
}

TEST_F(CopyTree, FullTargetStopsWithTheSystemTextAndKeepsEarlierFiles) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    SmallTmpfs target(dir_ / "dst", "64k");
    ASSERT_TRUE(target.mounted());
    std::mt19937 random(7);
    for (int i = 0; i < 5; ++i) {  // 20 KiB each: the fourth does not fit into 64 KiB
        std::string bytes(20 << 10, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        write_file(dir_ / "src" / ("file" + std::to_string(i)), bytes);
    }
    std::vector<fs::path> order;
    for (const auto& entry : fs::directory_iterator(dir_ / "src")) order.push_back(entry.path());

    EXPECT_EQ(copy_tree(dir_ / "src", dir_ / "dst", std::nullopt),
              fail("复制失败: No space left on device (os error 28)"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_file(dir_ / "dst" / order[i].filename()), read_file(order[i]));
    EXPECT_TRUE(fs::exists(dir_ / "dst" / order[3].filename()));  // the partial file stays
    EXPECT_FALSE(fs::exists(dir_ / "dst" / order[4].filename()));
}

// A stop asked for while a large file is on its way ends the copy within that file (an
// installation image takes minutes on a stick), and one asked for before the start copies
// nothing.
TEST_F(CopyTree, StopEndsTheCopyBetweenBuffersWithTheStoppedText) {
    constexpr std::uint64_t big = 8 << 20;
    sparse_file(dir_ / "src" / "install.wim", big);
    const fs::path partial = dir_ / "dst" / "install.wim";
    const struct {
        const char* label;
        std::function<bool()> stop;
        std::uint64_t most;  // copied of the large file at most
    } cases[] = {
        {"asked for mid-file",
         [&] {
             std::error_code error;
             return fs::file_size(partial, error) >= (1u << 20) && !error;
         },
         big - 1},
        {"asked for before the start", [] { return true; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        remove_tree(dir_ / "dst");
        EXPECT_EQ(copy_tree(dir_ / "src", dir_ / "dst", std::nullopt, {}, c.stop),
                  fail(backend::stopped_text));
        std::error_code error;
        const auto copied = fs::file_size(partial, error);
        EXPECT_LE(error ? 0 : copied, c.most);
    }
}

// What the splitter is handed: install.wim opened from the image root one component at a
// time, each checked as the copy checks it, so that a link anywhere on the way is refused.
TEST_F(CopyTree, OpensAFileBelowTheRootOnlyThroughCheckedComponents) {
    write_file(dir_ / "secret" / "install.wim", "secret");
    const struct {
        const char* label;
        std::function<void(const fs::path& root)> build;
        std::string expected;  // the contents read, or the failure
    } cases[] = {
        {"a regular file", [](const fs::path&) {}, "install-wim"},
        {"the file a link",
         [&](const fs::path& root) {
             fs::remove(root / "sources" / "install.wim");
             fs::create_symlink(dir_ / "secret" / "install.wim", root / "sources" / "install.wim");
         },
         "复制失败: sources/install.wim: 镜像含有不支持的符号链接"},
        {"a directory on the way a link",
         [&](const fs::path& root) {
             fs::remove_all(root / "sources");
             fs::create_directory_symlink(dir_ / "secret", root / "sources");
         },
         "复制失败: sources: 镜像含有不支持的符号链接"},
        {"a pipe",
         [](const fs::path& root) {
             fs::remove(root / "sources" / "install.wim");
             ASSERT_EQ(::mkfifo((root / "sources" / "install.wim").c_str(), 0644), 0);
         },
         "复制失败: sources/install.wim: 镜像含有不支持的文件类型"},
        {"a directory",
         [](const fs::path& root) {
             fs::remove(root / "sources" / "install.wim");
             fs::create_directory(root / "sources" / "install.wim");
         },
         "复制失败: sources/install.wim: 镜像含有不支持的文件类型"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path root = dir_ / "iso";
        fs::remove_all(root);
        windows_tree(root);
        c.build(root);
        const auto opened = open_tree_file(root, "sources/install.wim");
        if (!opened) {
            EXPECT_EQ(opened.error(), c.expected);
            continue;
        }
        std::string contents(64, '\0');
        const ssize_t n = ::read(opened->get(), contents.data(), contents.size());
        contents.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_EQ(contents, c.expected);
    }
}

// The image's owner rewrites the file under the loop device after the inspection, while memory
// pressure evicts what the kernel had cached of it: a file the inspection saw is now a link to
// a file only root may read. The copy must refuse it, not copy the secret onto the stick. An
// ext4 image stands in for the ISO (this kernel has no iso9660), debugfs in another process
// rewrites the backing file, and dropping the caches stands in for the memory pressure.
TEST_F(CopyTree, ImageRewrittenAfterTheInspection) {
    VESSIK_NEED_ROOT("for a loop device and a mount");
    write_file(dir_ / "secret", "root only");
    fs::permissions(dir_ / "secret", fs::perms::owner_read);
    windows_tree(dir_ / "tree");
    write_file(dir_ / "tree" / "sources" / "lang.ini", "[lang]");
    sparse_file(dir_ / "image", 8 * MiB);
    const auto made =
        backend::run_tool("mkfs.ext4", {"-q", "-F", "-O", "^has_journal", "-d",
                                        (dir_ / "tree").string(), (dir_ / "image").string()});
    ASSERT_TRUE(made && made->succeeded()) << (made ? made->err : "mkfs.ext4 not started");
    std::string why;
    const auto loop = LoopDevice::attach(dir_ / "image", why);
    if (!loop) GTEST_SKIP() << why;
    const fs::path iso = dir_ / "iso";
    fs::create_directory(iso);
    ASSERT_EQ(::mount(loop->path().c_str(), iso.c_str(), "ext4",
                      MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr),
              0)
        << std::strerror(errno);
    struct Unmount {
        const fs::path& dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{iso};

    const auto inspected = inspect_tree(iso);
    ASSERT_TRUE(inspected) << inspected.error();
    const std::vector<std::string> rewrite{
        "rm sources/lang.ini", "symlink sources/lang.ini " + (dir_ / "secret").string()};
    for (const auto& command : rewrite) {
        const auto rewritten =
            backend::run_tool("debugfs", {"-w", "-R", command, (dir_ / "image").string()});
        ASSERT_TRUE(rewritten && rewritten->succeeded()) << (rewritten ? rewritten->err : "");
    }
    write_file("/proc/sys/vm/drop_caches", "3");
    const backend::UniqueFd device(::open(loop->path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(device);
    ASSERT_EQ(::ioctl(device.get(), BLKFLSBUF, 0), 0) << std::strerror(errno);
    ASSERT_TRUE(fs::is_symlink(iso / "sources" / "lang.ini"));  // the rewrite is what we read now

    EXPECT_EQ(outcome_text(copy_tree(iso, dir_ / "stick", std::nullopt)),
              "复制失败: sources/lang.ini: 镜像含有不支持的符号链接");
    EXPECT_FALSE(tree_holds(dir_ / "stick", "root only"));
}

TEST(CopyTreeDeep, DeepTreesOnASmallStack) {
    const fs::path dir = deep_scratch();
    // As deep as the walk goes: copied to the bottom.
    const int depth = static_cast<int>(max_tree_depth);
    deep_tree(dir / "s", depth, 5);
    on_small_stack(
        [&] { EXPECT_EQ(outcome_text(copy_tree(dir / "s", dir / "t", std::nullopt)), "ok"); });
    fs::path leaf = dir / "t";
    for (int i = 0; i < depth; ++i) leaf /= "d";
    EXPECT_EQ(read_file(leaf / "leaf"), "xxxxx");

    // Ten thousand levels, as a crafted image may nest them: refused where the bound is crossed.
    deep_tree(dir / "crafted", 10'000, 1);
    std::string path = "d";
    for (int i = 0; i < depth; ++i) path += "/d";
    on_small_stack([&] {
        EXPECT_EQ(outcome_text(copy_tree(dir / "crafted", dir / "out", std::nullopt)),
                  "复制失败: " + path + ": 镜像目录层级过深");
    });
    remove_tree(dir);
}

}  // namespace
}  // namespace vessik::windows_media
