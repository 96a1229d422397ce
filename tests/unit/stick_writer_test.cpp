// The one raw writer with regular files for disks, as any user: several disks from one reading
// of the source through a ring smaller than the image, a disk that fails ending alone while the
// others are written in full, a failing source ending every disk without a flush, nothing past
// a disk's end whatever the source gives, and a block map's ranges written (and only they),
// checked and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "backend/write/block_map.hpp"
#include "backend/write/stick_writer.hpp"
#include "support/files.hpp"
#include "support/recording_platform.hpp"

namespace vessik::testing {
namespace {

using backend::Disk;
using backend::StickEvent;

// An image in memory, given out in pieces of odd sizes; fails once `fail_at` bytes are out.
class MemorySource final : public backend::ImageSource {
  public:
    explicit MemorySource(std::string data, std::size_t fail_at = std::string::npos)
        : data_(std::move(data)), fail_at_(fail_at) {}
    Result<std::size_t> read(std::span<char> buffer) override {
        if (at_ >= fail_at_) return fail("读取失败: Input/output error (os error 5)");
        const auto n =
            std::min({buffer.size(), data_.size() - at_, std::size_t{7777}, fail_at_ - at_});
        std::copy_n(data_.data() + at_, n, buffer.data());
        at_ += n;
        ++reads;
        return n;
    }
    int reads = 0;

  private:
    std::string data_;
    std::size_t fail_at_;
    std::size_t at_ = 0;
};

std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return data;
}

struct Run {
    std::vector<Outcome> outcomes;
    std::vector<std::vector<backend::StickReport>> reports;  // per disk
};

Run write(const backend::Platform& platform, backend::ImageSource& source,
          const std::vector<Disk>& targets, const backend::WritePlan& plan) {
    Run run{{}, std::vector<std::vector<backend::StickReport>>(targets.size())};
    std::mutex mutex;
    run.outcomes =
        backend::write_sticks(platform, source, targets, plan, [&](const StickEvent& event) {
            std::lock_guard lock(mutex);
            run.reports[event.stick].push_back(event.report);
        });
    return run;
}

bool flushed(const std::vector<backend::StickReport>& reports) {
    return std::any_of(reports.begin(), reports.end(),
                       [](const auto& r) { return std::holds_alternative<backend::Status>(r); });
}

TEST(StickWriter, ADiskThatFailsEndsAloneAndTheOthersGetEveryByte) {
    ScratchDir dir;
    const std::string image = pattern(MiB + 5);
    RecordingPlatform platform;
    const std::vector<Disk> targets{{(dir / "a").string(), "a", 2 * MiB, false},
                                    {(dir / "missing" / "b").string(), "b", 2 * MiB, false},
                                    {(dir / "c").string(), "c", 2 * MiB, false}};
    write_file(dir / "a", "");
    write_file(dir / "c", "");
    MemorySource source(image);

    // Chunks of 64 KiB through two buffers: the image goes round the ring many times.
    const auto run =
        write(platform, source, targets,
              {.image_size = image.size(), .chunk_size = 64 << 10, .buffers = 2, .verify = true});

    ASSERT_TRUE(run.outcomes[0]) << run.outcomes[0].error();
    ASSERT_TRUE(run.outcomes[2]) << run.outcomes[2].error();
    EXPECT_EQ(run.outcomes[1], fail("无法打开目标磁盘: No such file or directory (os error "
                                    "2)。请检查管理员权限并卸载目标卷。"));
    EXPECT_TRUE(read_all(dir / "a") == image);
    EXPECT_TRUE(read_all(dir / "c") == image);
    EXPECT_TRUE(run.reports[1].empty());
    const auto& last = std::get<backend::VerifyProgress>(run.reports[0].back());
    EXPECT_EQ(last.bytes, image.size()) << "read back in full";
}

// A stop asked for once the first chunk is on the disk, with the whole image already read into
// the ring: the disk ends at once with the stop's text, no further byte written and nothing
// flushed as if done.
TEST(StickWriter, AStopEndsTheDiskBeforeItsNextChunkEvenWithTheImageAlreadyRead) {
    ScratchDir dir;
    constexpr std::size_t chunk = 64 << 10;
    const std::string image = pattern(8 * chunk);
    RecordingPlatform platform;
    const std::vector<Disk> targets{{(dir / "a").string(), "a", 2 * MiB, false}};
    write_file(dir / "a", "");
    MemorySource source(image);
    std::atomic<bool> stop = false;  // the reading thread asks too
    backend::WritePlan plan{.image_size = image.size(), .chunk_size = chunk, .buffers = 16};
    plan.stopped = [&stop]() -> std::optional<std::string_view> {
        if (stop) return backend::stopped_text;
        return std::nullopt;
    };
    std::vector<backend::StickReport> reports;
    const auto outcomes =
        backend::write_sticks(platform, source, targets, plan, [&](const StickEvent& event) {
            reports.push_back(event.report);
            stop = true;
        });
    EXPECT_EQ(outcomes[0], fail(backend::stopped_text));
    EXPECT_FALSE(flushed(reports)) << "a stopped disk was flushed as if written";
    EXPECT_EQ(read_all(dir / "a").size(), chunk);
}

// A source that fails, or that gives nothing at all (a compressed image of nothing): no disk is
// flushed as if it had been written.
TEST(StickWriter, ASourceThatFailsOrIsEmptyEndsEveryDiskWithoutAFlush) {
    const struct {
        const char* label;
        std::size_t size, fail_at;
        std::string text;
    } cases[] = {
        {"fails", 3 * MiB, MiB + 100, "读取失败: Input/output error (os error 5)"},
        {"empty", 0, std::string::npos, "请选择非空镜像文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        RecordingPlatform platform;
        const std::vector<Disk> targets{{(dir / "a").string(), "a", 4 * MiB, false},
                                        {(dir / "b").string(), "b", 4 * MiB, false}};
        write_file(dir / "a", "");
        write_file(dir / "b", "");
        MemorySource source(pattern(c.size), c.fail_at);

        const auto run = write(platform, source, targets,
                               {.image_size = std::nullopt, .chunk_size = 256 << 10, .buffers = 3});

        for (std::size_t i = 0; i < targets.size(); ++i) {
            EXPECT_EQ(run.outcomes[i], fail(c.text));
            EXPECT_FALSE(flushed(run.reports[i])) << "a disk was flushed as if written";
        }
    }
}

// The source gives more than the disk holds: the disk is written to its end, not past it, and
// the text counts every byte that went on it, the part of the last chunk that fitted included.
TEST(StickWriter, NothingIsWrittenPastADisksEnd) {
    ScratchDir dir;
    RecordingPlatform platform;
    write_file(dir / "a", "");
    MemorySource source(pattern(MiB));

    const auto run = write(platform, source, {{(dir / "a").string(), "a", 300000, false}},
                           {.image_size = std::nullopt, .chunk_size = 128 << 10, .buffers = 2});

    EXPECT_EQ(run.outcomes[0],
              fail("写入失败（已写入 300000 字节）: No space left on device (os error 28)"));
    EXPECT_EQ(read_all(dir / "a"), pattern(300000));
}

// Blocks of 4096: ranges 1-2 and 5 (the last cut by the image's end) of a 6-block image.
TEST(StickWriter, OnlyTheMappedRangesAreWrittenAndEachIsChecked) {
    const std::uint64_t image_size = 5 * 4096 + 1000;
    const std::string image = pattern(image_size);
    const auto digest = [&](std::uint64_t from, std::uint64_t length) {
        backend::RangeHasher hasher(backend::ChecksumType::sha256);
        hasher.update(image.data() + from, length);
        return hasher.finish();
    };
    backend::BlockMap map{.image_size = image_size,
                          .block_size = 4096,
                          .blocks_count = 6,
                          .mapped_blocks = 3,
                          .checksum_type = backend::ChecksumType::sha256,
                          .ranges = {{1, 2, digest(4096, 8192)}, {5, 5, digest(5 * 4096, 1000)}}};
    const std::string mapped = image.substr(4096, 8192) + image.substr(5 * 4096);
    const std::string old(image_size, 'Z');
    std::string expected = old;
    expected.replace(4096, 8192, image.substr(4096, 8192));
    expected.replace(5 * 4096, 1000, image.substr(5 * 4096));

    const struct {
        const char* label;
        bool wrong;
    } cases[] = {{"checksums match", false}, {"second range's checksum is wrong", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        RecordingPlatform platform;
        write_file(dir / "a", old);
        auto this_map = map;
        if (c.wrong) this_map.ranges[1].checksum = digest(0, 1000);
        MemorySource source(mapped);

        const auto run = write(platform, source, {{(dir / "a").string(), "a", MiB, false}},
                               {.image_size = image_size,
                                .chunk_size = 4096,
                                .buffers = 2,
                                .verify = true,
                                .map = &this_map});

        if (c.wrong) {
            EXPECT_EQ(run.outcomes[0], fail("块映射校验失败：块 5-5 的数据与块映射中的校验和不同"));
            continue;
        }
        ASSERT_TRUE(run.outcomes[0]) << run.outcomes[0].error();
        EXPECT_TRUE(read_all(dir / "a") == expected) << "holes written or ranges misplaced";
        const auto& verified = std::get<backend::VerifyProgress>(run.reports[0].back());
        EXPECT_EQ(verified.bytes, mapped.size()) << "only the mapped ranges are read back";
    }
}

}  // namespace
}  // namespace vessik::testing
