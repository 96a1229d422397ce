// find_case and copy_tree on real directory trees: lookups without regard to ASCII case, the
// copy with and without a skipped file, a target that fills up, and trees deeper than any
// recursion on a small stack would survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "backend/write/event.hpp"
#include "support/files.hpp"
#include "support/mounts.hpp"
#include "support/outcome_text.hpp"
#include "support/threads.hpp"
#include "support/windows_tree.hpp"
#include "windows_media/copy_tree.hpp"
#include "windows_media/find_case.hpp"

namespace vessik::windows_media {
namespace {

namespace fs = std::filesystem;
using namespace vessik::testing;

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
        const auto result = find_case(dir, c.wanted);
        if (c.found)
            EXPECT_EQ(result, dir / *c.found);
        else
            EXPECT_EQ(result, std::nullopt);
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

TEST_F(CopyTree, ReplacesAnExistingFileAndAcceptsAnExistingDirectory) {
    write_file(dir_ / "src" / "setup.exe", "new");
    write_file(dir_ / "dst" / "setup.exe", "an older and longer file");
    ASSERT_TRUE(copy_tree(dir_ / "src", dir_ / "dst", std::nullopt));
    EXPECT_EQ(read_file(dir_ / "dst" / "setup.exe"), "new");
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

TEST(CopyTreeDeep, DeepTreesOnASmallStack) {
    const fs::path dir = deep_scratch();
    // A thousand levels, all within the length a path may have: copied to the bottom.
    constexpr int depth = 1000;
    deep_tree(dir / "s", depth, 5);
    on_small_stack(
        [&] { EXPECT_EQ(outcome_text(copy_tree(dir / "s", dir / "t", std::nullopt)), "ok"); });
    fs::path leaf = dir / "t";
    for (int i = 0; i < depth; ++i) leaf /= "d";
    EXPECT_EQ(read_file(leaf / "leaf"), "xxxxx");

    // Ten thousand levels, as a crafted image may nest them: the walk goes down until paths
    // grow too long to name and fails with the system's text instead of running out of stack.
    deep_tree(dir / "crafted", 10'000, 1);
    on_small_stack([&] {
        EXPECT_EQ(outcome_text(copy_tree(dir / "crafted", dir / "out", std::nullopt)),
                  "File name too long (os error 36)");
    });
    remove_tree(dir);
}

}  // namespace
}  // namespace vessik::windows_media
