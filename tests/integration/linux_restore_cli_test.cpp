// vessik-cli restore on the Linux platform, through the helper, on real loop devices that
// lsblk presents as USB sticks: a stick that holds a hybrid ISO (ISO 9660, a protective MBR,
// both GPT headers, a 4 MB EFI partition) becomes one MBR partition with FAT32 or, above 32 GiB,
// exFAT, and no old signature is left for wipefs or blkid to find; and where list says a stick
// is mounted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "backend/tools/process.hpp"
#include "support/cli.hpp"
#include "support/files.hpp"
#include "support/loop_device.hpp"
#include "support/tool_env.hpp"

namespace vessik::testing {
namespace {

bool succeeds(const std::string& program, const std::vector<std::string>& args) {
    const auto run = backend::run_tool(program, args);
    return run && run->succeeded();
}

std::string run_text(const std::string& program, const std::vector<std::string>& args) {
    const auto run = backend::run_tool(program, args);
    EXPECT_TRUE(run && run->succeeded()) << program << " " << ::testing::PrintToString(args) << ": "
                                         << (run ? run->err : "cannot start");
    return run ? run->out : "";
}

class RestoreCli : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
        // The helper's own lsblk marks loop devices over "*.usb-stick" files as USB sticks;
        // the CLI's inventory uses the same stand-in.
        fs::create_symlink(VESSIK_FAKES_DIR "/lsblk-usb", env_.bin() / "lsblk");
    }

    // A hybrid ISO as xorriso makes them for USB sticks: ISO 9660 with an appended EFI
    // partition in a GPT whose backup header sits at the image's end.
    std::optional<fs::path> hybrid_iso() {
        const auto tree = env_.dir() / "tree";
        fs::create_directories(tree / "EFI" / "BOOT");
        write_file(tree / "readme.txt", "hello\n");
        const auto efi = env_.dir() / "efi.img";
        const auto iso = env_.dir() / "hybrid.iso";
        if (!succeeds("mkfs.fat", {"-C", efi.string(), "4096"})) return std::nullopt;
        const auto made = backend::run_tool(
            "xorriso", {"-as", "mkisofs", "-o", iso.string(), "-V", "HYBRID", "-e",
                        "--interval:appended_partition_2:all::", "-no-emul-boot",
                        "-isohybrid-gpt-basdat", "-appended_part_as_gpt", "-append_partition", "2",
                        "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", efi.string(), tree.string()});
        if (!made || !made->succeeded()) return std::nullopt;
        return iso;
    }

    // A stick of `size` bytes that holds `image` from its first byte.
    bool stick_with(const fs::path& image, std::uint64_t size, std::string& why) {
        const auto backing = env_.dir() / "stick.usb-stick";
        sparse_file(backing, size);
        const auto data = read_file(image);
        {
            backend::UniqueFd fd(::open(backing.c_str(), O_WRONLY | O_CLOEXEC));
            if (::pwrite(fd.get(), data.data(), data.size(), 0) !=
                static_cast<ssize_t>(data.size())) {
                why = "cannot write the image to the stick's file";
                return false;
            }
        }
        loop_ = LoopDevice::attach(backing, why);
        return loop_.has_value();
    }

    void TearDown() override { loop_.reset(); }

    ToolEnv env_;
    std::optional<LoopDevice> loop_;
};

TEST_F(RestoreCli, AHybridIsoStickBecomesOneEmptyVolume) {
    const auto iso = hybrid_iso();
    if (!iso) GTEST_SKIP() << "xorriso and mkfs.fat cannot make a hybrid ISO here";
    const struct {
        std::uint64_t size;
        const char* type;         // the partition's MBR type
        const char* file_system;  // as blkid names it
        const char* check;        // the file system's own checker, reading only
    } cases[] = {
        {64 * MiB, "c", "vfat", "fsck.fat"},
        {(33ull << 30), "7", "exfat", "fsck.exfat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_system);
        std::string why;
        if (!stick_with(*iso, c.size, why)) GTEST_SKIP() << why;
        const auto disk = loop_->path();
        const auto before = run_text("wipefs", {"-n", "--noheadings", "-O", "TYPE", disk});
        ASSERT_NE(before.find("iso9660"), std::string::npos) << before;
        ASSERT_NE(before.find("gpt"), std::string::npos) << before;

        const auto ran = run_cli(VESSIK_TEST_CLI, {"restore", disk, "--yes", "-l", "my stick"});

        ASSERT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(ran.out, "U 盘已恢复为空白磁盘。\n");
        EXPECT_TRUE(ran.err.ends_with("现在可以拔出 U 盘。\n")) << ran.err;
        // The disk's only signature is its new MBR: no ISO 9660, no GPT header at either end.
        EXPECT_EQ(run_text("wipefs", {"-n", "--noheadings", "-O", "TYPE", disk}), "dos\n");
        const auto table = run_text("sfdisk", {"--dump", disk});
        const std::uint64_t sectors = c.size / 512;
        EXPECT_NE(table.find("label: dos\n"), std::string::npos) << table;
        EXPECT_NE(table.find(disk + "p1 : start=        2048, size=" +
                             std::string(12 - std::to_string(sectors - 2048).size(), ' ') +
                             std::to_string(sectors - 2048) + ", type=" + c.type + "\n"),
                  std::string::npos)
            << table;
        EXPECT_EQ(table.find(disk + "p2"), std::string::npos) << table;
        const auto probed =
            run_text("blkid", {"-p", "-O", std::to_string(MiB), "-o", "export", disk});
        // blkid's export form escapes the blank.
        EXPECT_NE(probed.find("\nLABEL=MY\\ STICK\n"), std::string::npos) << probed;
        EXPECT_NE(probed.find(std::string("\nTYPE=") + c.file_system + "\n"), std::string::npos)
            << probed;
        EXPECT_TRUE(succeeds(c.check, {"-n", loop_->partition(1)})) << c.check;
        loop_.reset();
    }
}

TEST_F(RestoreCli, OnlyAListedStickIsRestoredAndOnlyOnceConfirmed) {
    // A loop device over a file that is not marked as a stick: not in the inventory.
    std::string why;
    const auto backing = env_.dir() / "disk.img";
    sparse_file(backing, 8 * MiB);
    random_file(backing, MiB);
    auto plain = LoopDevice::attach(backing, why);
    if (!plain) GTEST_SKIP() << why;
    const auto head = read_file(backing).substr(0, MiB);

    const auto unlisted =
        run_cli(VESSIK_TEST_CLI, {"restore", plain->path(), "-y"}, english_locale);
    EXPECT_EQ(unlisted.exit_code, 1);
    EXPECT_EQ(unlisted.last_error_line(),
              "no external disk " + plain->path() + " (see vessik-cli list)");
    plain.reset();
    EXPECT_EQ(read_file(backing).substr(0, MiB), head);

    const auto image = env_.dir() / "image.img";
    random_file(image, MiB);
    if (!stick_with(image, 8 * MiB, why)) GTEST_SKIP() << why;
    // Standard input is at its end: nobody typed the path.
    const auto unconfirmed = run_cli(VESSIK_TEST_CLI, {"restore", loop_->path()}, english_locale);
    EXPECT_EQ(unconfirmed.exit_code, 1);
    EXPECT_TRUE(unconfirmed.err.ends_with("not confirmed; nothing was changed\n"))
        << unconfirmed.err;
    EXPECT_EQ(read_file(env_.dir() / "stick.usb-stick").substr(0, MiB), read_file(image));
}

// list names the places a stick's volumes are mounted, as the kernel's table of the CLI's own
// mount namespace says: here one of its own, where the stick is mounted under /mnt.
TEST_F(RestoreCli, ListShowsWhereTheStickIsMounted) {
    const auto image = env_.dir() / "empty.img";
    sparse_file(image, 512);
    std::string why;
    if (!stick_with(image, 16 * MiB, why)) GTEST_SKIP() << why;
    if (!succeeds("mkfs.ext4", {"-q", "-F", loop_->path()})) GTEST_SKIP() << "no mkfs.ext4";
    // Shared first, so that the namespace's copies of other tests' mounts follow their unmounts.
    (void)backend::run_tool("mount", {"--make-rshared", "/"});
    const auto listed = backend::run_tool(
        "unshare", {"-m", "--propagation", "slave", "sh", "-c",
                    "mount -t tmpfs none /mnt && mkdir '/mnt/MY STICK' && mount -t ext4 " +
                        loop_->path() + " '/mnt/MY STICK' && exec env LC_ALL=C \"$0\" list",
                    VESSIK_TEST_CLI});
    ASSERT_TRUE(listed);
    if (!listed->succeeded())
        GTEST_SKIP() << "cannot mount in a namespace of its own: " << listed->err;
    std::istringstream table(listed->out);
    std::string row;
    bool found = false;
    while (std::getline(table, row))
        if (row.starts_with(loop_->name() + " ")) {
            found = true;
            EXPECT_TRUE(row.ends_with("  /mnt/MY STICK")) << row;
        }
    EXPECT_TRUE(found) << listed->out;
}

}  // namespace
}  // namespace vessik::testing
