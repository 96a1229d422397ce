// The raw writer's checks on the image and the disk over a recording platform: each refusal
// comes with its exact text before the next step runs, and the disk (a plain file here) stays
// untouched. Needs no root and no device; the copy itself is tested on loop devices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include "backend/write/device_write.hpp"
#include "support/files.hpp"
#include "support/raw_rig.hpp"
#include "support/recording_platform.hpp"

namespace vessik::testing {
namespace {

struct CheckCase {
    const char* label;
    std::function<fs::path(const fs::path& dir)> image;  // makes the image, answers its path
    bool mounted;                                        // the record handed to the writer
    std::function<void(RecordingPlatform&, const backend::Disk&)> inventory;
    Outcome expected;
    bool inventory_ran;  // the failing check comes after the inventory
};

TEST(RawWriterChecks, EachRefusalStopsBeforeTheNextStepRuns) {
    constexpr std::uint64_t disk_size = 4 * MiB;
    const auto image = [](std::uint64_t size) {
        return [size](const fs::path& dir) {
            random_file(dir / "image.img", size);
            return dir / "image.img";
        };
    };
    const auto lists_disk = [](RecordingPlatform& p, const backend::Disk& disk) {
        p.inventory = std::vector<backend::Disk>{disk};
    };
    const CheckCase cases[] = {
        {"missing path", [](const fs::path& dir) { return dir / "missing.img"; }, false, lists_disk,
         fail("无法读取镜像: No such file or directory (os error 2)"), false},
        {"NUL byte cuts the path short of another name",
         [](const fs::path& dir) {
             random_file(dir / "image.img", MiB);
             return fs::path((dir / "image.img").string() + std::string("\0.bak", 5));
         },
         false, lists_disk, fail("无法读取镜像: Invalid argument (os error 22)"), false},
        {"directory",
         [](const fs::path& dir) {
             fs::create_directory(dir / "folder.img");
             return dir / "folder.img";
         },
         false, lists_disk, fail("请选择非空镜像文件"), false},
        {"empty file", image(0), false, lists_disk, fail("请选择非空镜像文件"), false},
        // Opening it must not wait for a writer that never comes.
        {"FIFO without a writer",
         [](const fs::path& dir) {
             ::mkfifo((dir / "fifo.img").c_str(), 0600);
             return dir / "fifo.img";
         },
         false, lists_disk, fail("请选择非空镜像文件"), false},
        {"one byte larger than the disk",
         [](const fs::path& dir) {
             sparse_file(dir / "big.img", disk_size + 1);
             return dir / "big.img";
         },
         false, lists_disk, fail("目标磁盘容量小于镜像文件"), false},
        {"record marked mounted", image(MiB), true, lists_disk,
         fail("目标磁盘有已挂载的分区，请先卸载后刷新设备列表"), false},
        {"inventory fails", image(MiB), false,
         [](RecordingPlatform& p, const backend::Disk&) {
             p.failing_texts["disks"] = "diskutil 失败: no disk service\n";
         },
         fail("diskutil 失败: no disk service\n"), true},
        {"disk vanished", image(MiB), false,
         [](RecordingPlatform& p, const backend::Disk& disk) {
             p.inventory = std::vector<backend::Disk>{{"/dev/disk77", "disk77", disk.size, false}};
         },
         fail("目标磁盘状态已改变，请刷新后重试"), true},
        {"empty inventory", image(MiB), false,
         [](RecordingPlatform& p, const backend::Disk&) {
             p.inventory = std::vector<backend::Disk>{};
         },
         fail("目标磁盘状态已改变，请刷新后重试"), true},
        {"disk changed size", image(MiB), false,
         [](RecordingPlatform& p, const backend::Disk& disk) {
             p.inventory =
                 std::vector<backend::Disk>{{disk.path, disk.name, disk.size - 512, false}};
         },
         fail("目标磁盘状态已改变，请刷新后重试"), true},
        {"disk mounted since it was listed", image(MiB), false,
         [](RecordingPlatform& p, const backend::Disk& disk) {
             p.inventory = std::vector<backend::Disk>{{disk.path, disk.name, disk.size, true}};
         },
         fail("目标磁盘状态已改变，请刷新后重试"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        sparse_file(dir / "disk", disk_size);
        const backend::Disk listed{(dir / "disk").string(), "disk4", disk_size, false};
        RecordingPlatform platform;
        c.inventory(platform, listed);
        auto disk = listed;
        disk.mounted = c.mounted;

        const auto run = run_writer(platform, c.image(dir.path()), disk);

        EXPECT_EQ(run.outcome, c.expected);
        EXPECT_TRUE(run.events.empty());
        const auto expected_calls =
            c.inventory_ran ? std::vector<std::string>{"disks"} : std::vector<std::string>{};
        EXPECT_EQ(platform.calls(), expected_calls) << "a step ran after the refusal";
        EXPECT_EQ(read_prefix(dir / "disk", MiB), std::string(MiB, '\0')) << "the disk was touched";
    }
}

// The steps of a raw write that passes its checks, in order, and a failing unmount that stops
// the job before the disk is opened.
TEST(RawWriterSteps, InventoryThenUnmountThenCopyThenFlush) {
    ScratchDir dir;
    sparse_file(dir / "disk", 4 * MiB);
    random_file(dir / "image.img", 3 * MiB / 2);
    const backend::Disk disk{(dir / "disk").string(), "disk4", 4 * MiB, false};
    RecordingPlatform platform;
    platform.inventory = std::vector<backend::Disk>{disk};

    const auto run = run_writer(platform, (dir / "image.img").string(), disk);

    EXPECT_EQ(run.outcome, Outcome{});
    EXPECT_EQ(platform.calls(), (std::vector<std::string>{
                                    "disks", "lock_disk " + disk.path, "unmount_disk " + disk.path,
                                    "open_for_writing " + disk.path, "flush"}));
    EXPECT_EQ(read_prefix(dir / "disk", 3 * MiB / 2), read_all(dir / "image.img"));

    RecordingPlatform busy;
    busy.failing_texts["unmount_disk"] = "卸载失败";
    sparse_file(dir / "disk2", 4 * MiB);
    const backend::Disk disk2{(dir / "disk2").string(), "disk4", 4 * MiB, false};
    busy.inventory = std::vector<backend::Disk>{disk2};
    const auto refused = run_writer(busy, (dir / "image.img").string(), disk2);
    EXPECT_EQ(refused.outcome, fail("卸载失败"));
    EXPECT_EQ(busy.calls(), (std::vector<std::string>{"disks", "lock_disk " + disk2.path,
                                                      "unmount_disk " + disk2.path}));
    EXPECT_EQ(read_prefix(dir / "disk2", MiB), std::string(MiB, '\0')) << "the disk was touched";

    RecordingPlatform held;
    held.failing_texts["lock_disk"] = "无法锁定目标磁盘: busy";
    held.inventory = std::vector<backend::Disk>{disk2};
    EXPECT_EQ(run_writer(held, (dir / "image.img").string(), disk2).outcome,
              fail("无法锁定目标磁盘: busy"));
    EXPECT_EQ(held.calls(), (std::vector<std::string>{"disks", "lock_disk " + disk2.path}))
        << "nothing is unmounted or written without the lock";
    EXPECT_EQ(read_prefix(dir / "disk2", MiB), std::string(MiB, '\0')) << "the disk was touched";
}

// A disk node refuses F_FULLFSYNC (macOS answers ENOTTY): the flush falls back to fsync and
// the drive's cache synchronisation, and only their failure, or any other refusal, fails the job.
TEST(RawWriterFlush, RefusedFullFlushFallsBackToFsyncAndCacheSynchronisation) {
    const struct {
        const char* label;
        std::map<std::string, int> failing;
        std::vector<std::string> flush_calls;
        Outcome expected;
    } cases[] = {
        {"flush taken", {}, {"flush"}, {}},
        {"not for this device (ENOTTY)", {{"flush", ENOTTY}}, {"flush", "synchronize_cache"}, {}},
        {"not supported (ENOTSUP)", {{"flush", ENOTSUP}}, {"flush", "synchronize_cache"}, {}},
        {"invalid here (EINVAL)", {{"flush", EINVAL}}, {"flush", "synchronize_cache"}, {}},
        {"the medium failed",
         {{"flush", EIO}},
         {"flush"},
         fail("刷新磁盘失败: Input/output error (os error 5)")},
        {"the cache synchronisation failed",
         {{"flush", ENOTTY}, {"synchronize_cache", EIO}},
         {"flush", "synchronize_cache"},
         fail("刷新磁盘失败: Input/output error (os error 5)")},
        {"no cache synchronisation either",
         {{"flush", ENOTTY}, {"synchronize_cache", ENOTTY}},
         {"flush", "synchronize_cache"},
         fail("刷新磁盘失败: Inappropriate ioctl for device (os error 25)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        sparse_file(dir / "disk", 4 * MiB);
        random_file(dir / "image.img", MiB + 5);
        const backend::Disk disk{(dir / "disk").string(), "disk4", 4 * MiB, false};
        RecordingPlatform platform;
        platform.inventory = std::vector<backend::Disk>{disk};
        platform.failing_errnos = c.failing;

        const auto run = run_writer(platform, (dir / "image.img").string(), disk);

        EXPECT_EQ(run.outcome, c.expected);
        auto expected_calls =
            std::vector<std::string>{"disks", "lock_disk " + disk.path, "unmount_disk " + disk.path,
                                     "open_for_writing " + disk.path};
        expected_calls.insert(expected_calls.end(), c.flush_calls.begin(), c.flush_calls.end());
        EXPECT_EQ(platform.calls(), expected_calls);
        ASSERT_FALSE(run.events.empty());
        EXPECT_TRUE(std::holds_alternative<backend::Status>(run.events.back()));
    }
}

// fsync between the two: its own failure ends the flush before the drive is asked (fsync on a
// pipe is refused with EINVAL).
TEST(RawWriterFlush, FailedFsyncInTheFallbackIsTheFlushFailure) {
    RecordingPlatform platform;
    platform.failing_errnos["flush"] = ENOTTY;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const backend::UniqueFd read_end(ends[0]), write_end(ends[1]);

    EXPECT_EQ(backend::flush_device(platform, write_end.get()), std::unexpected(EINVAL));
    EXPECT_EQ(platform.calls(), (std::vector<std::string>{"flush"}));
}

}  // namespace
}  // namespace vessik::testing
