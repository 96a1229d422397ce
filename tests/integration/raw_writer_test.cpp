// The raw image writer against real block devices: loop devices over sparse files, a pipe, and
// a loop device on a file system of ours whose medium fails. The disk is the real macOS
// platform's, listed by the stand-in diskutil, whose call log shows which tools ran.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "backend/tools/process.hpp"
#include "support/eio_mount.hpp"
#include "support/files.hpp"
#include "support/loop_device.hpp"
#include "support/raw_rig.hpp"

namespace vessik::testing {
namespace {

using backend::Event;
using backend::Progress;
using backend::Status;

const std::vector<std::string> list_call{"list", "-plist", "external", "physical"};
const std::string flushing_text = "镜像已写入，正在刷新 U 盘，请勿拔出……";

std::vector<float> progress_of(const std::vector<Event>& events) {
    std::vector<float> fractions;
    for (const auto& e : events)
        if (auto p = std::get_if<Progress>(&e)) fractions.push_back(p->fraction);
    return fractions;
}

// The events after the Progress ones: each must be a Status, and no Progress may follow one.
std::vector<std::string> trailing_statuses(const std::vector<Event>& events) {
    std::vector<std::string> texts;
    for (const auto& e : events) {
        EXPECT_FALSE(std::holds_alternative<backend::Finished>(e)) << "the writer sent Finished";
        if (auto s = std::get_if<Status>(&e)) texts.push_back(s->text);
        if (std::holds_alternative<Progress>(e)) {
            EXPECT_TRUE(texts.empty()) << "Progress after Status";
        }
    }
    return texts;
}

// A loop device over a sparse file of `size` bytes in the rig's directory, linked as its disk.
// Skips the test (returns nothing) when the machine cannot provide it.
std::optional<LoopDevice> loop_disk(RawRig& rig, std::uint64_t size, std::string& why) {
    const auto backing = rig.dir() / ("backing-" + std::to_string(size));
    sparse_file(backing, size);
    auto loop = LoopDevice::attach(backing, why);
    if (loop && !rig.link_node(loop->path(), why)) return std::nullopt;
    return loop;
}

// The checks' refusals, each before the next step, are raw_checks_test's (no device needed).

TEST(RawWriterChecks, SymbolicLinkToAnImageWritesTheFileItNames) {
    RawRig rig;
    std::string why;
    auto loop = loop_disk(rig, 4 * MiB, why);
    if (!loop) GTEST_SKIP() << why;
    rig.list_disk(4 * MiB);
    random_file(rig.dir() / "real.img", 2 * MiB + 3);
    fs::create_symlink(rig.dir() / "real.img", rig.dir() / "link.img");

    const auto run = run_writer(rig.platform, (rig.dir() / "link.img").string(), rig.disk(4 * MiB));

    ASSERT_TRUE(run.outcome) << run.outcome.error();
    EXPECT_EQ(read_prefix(loop->path(), 2 * MiB + 3), read_all(rig.dir() / "real.img"));
    EXPECT_EQ(rig.calls_of("diskutil"),
              (std::vector<std::vector<std::string>>{list_call, {"unmountDisk", rig.node()}}));
}

// Another user who can write to the image's folder replaces the image after the checks (here
// while the disk is being unmounted, the last step before the copy): the disk still gets the
// file that was checked, and a FIFO put in its place cannot hold the job.
TEST(RawWriterChecks, ImageReplacedAfterTheChecksIsNotWhatGetsWritten) {
    const struct {
        const char* label;
        const char* swap;  // shell commands run in the rig's directory
    } cases[] = {
        {"another file renamed over it", "mv other.img image.img"},
        {"a symbolic link to another file", "ln -sf other.img image.img"},
        {"a FIFO", "rm image.img && mkfifo image.img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawRig rig;
        std::string why;
        auto loop = loop_disk(rig, 4 * MiB, why);
        if (!loop) GTEST_SKIP() << why;
        rig.list_disk(4 * MiB);
        random_file(rig.dir() / "image.img", 2 * MiB + 3);
        const auto original = read_all(rig.dir() / "image.img");
        std::ofstream(rig.dir() / "other.img", std::ios::binary) << std::string(3 * MiB, 'X');
        rig.script("diskutil", "#!/bin/sh\nif [ \"$1\" = unmountDisk ]; then cd '" +
                                   rig.dir().string() + "' && " + c.swap + " || exit 9; fi\nexec " +
                                   VESSIK_FAKES_DIR "/diskutil \"$@\"\n");

        const auto run =
            run_writer(rig.platform, (rig.dir() / "image.img").string(), rig.disk(4 * MiB));

        ASSERT_TRUE(run.outcome) << run.outcome.error();
        EXPECT_EQ(rig.calls_of("diskutil").size(), 2u) << "the swap did not run";
        EXPECT_TRUE(read_prefix(loop->path(), original.size() + 1) == original + '\0')
            << "the disk does not hold the image that was checked";
    }
}

// The whole copy, for image sizes that make the last chunk short or leave nothing of the disk.
TEST(RawWriterCopy, WritesEveryByteWithOneProgressPerChunkThenTheFlushStatus) {
    constexpr std::uint64_t disk_size = 5 * MiB + 512;  // not a multiple of 1 MiB
    const struct {
        const char* label;
        std::uint64_t size;
    } cases[] = {
        {"not a multiple of 512", 3 * MiB + 100},
        {"a multiple of 512 but not of 1 MiB", 2 * MiB + 1536},
        {"exactly the disk size", disk_size},
        {"smaller than one chunk", 777},
        {"whole chunks", 2 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawRig rig;
        std::string why;
        auto loop = loop_disk(rig, disk_size, why);
        if (!loop) GTEST_SKIP() << why;
        ASSERT_EQ(loop->size(), disk_size);
        rig.list_disk(disk_size);
        random_file(rig.dir() / "image.img", c.size);

        const auto run =
            run_writer(rig.platform, (rig.dir() / "image.img").string(), rig.disk(disk_size));

        ASSERT_TRUE(run.outcome) << run.outcome.error();
        const auto on_disk = read_prefix(loop->path(), disk_size);
        ASSERT_EQ(on_disk.size(), disk_size);
        EXPECT_TRUE(on_disk.substr(0, c.size) == read_all(rig.dir() / "image.img"))
            << "the disk does not hold the image";
        EXPECT_EQ(on_disk.substr(c.size), std::string(disk_size - c.size, '\0'))
            << "bytes past the image were written";

        const auto fractions = progress_of(run.events);
        ASSERT_EQ(fractions.size(), (c.size + MiB - 1) / MiB) << "one Progress per chunk";
        for (std::size_t i = 1; i < fractions.size(); ++i)
            EXPECT_LT(fractions[i - 1], fractions[i]);
        EXPECT_EQ(fractions.back(), 1.0f);
        EXPECT_EQ(trailing_statuses(run.events), std::vector<std::string>{flushing_text});
        EXPECT_EQ(rig.calls_of("diskutil"),
                  (std::vector<std::vector<std::string>>{list_call, {"unmountDisk", rig.node()}}));
    }
}

// A compressed image (told by its content, whatever its name) is written decompressed: its
// compressed bytes on a stick would not boot. Where the file records the decompressed size
// (xz) progress is the share of it written; where it does not (gzip) it is the share of the
// compressed file taken in. Either way it grows and ends at exactly 1.
TEST(RawWriterCopy, CompressedImageIsWrittenDecompressed) {
    constexpr std::uint64_t disk_size = 8 * MiB;
    const struct {
        const char* label;
        const char* compress;
    } cases[] = {{"xz", "xz -0 -c"}, {"gzip named .img", "gzip -c"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawRig rig;
        std::string why;
        auto loop = loop_disk(rig, disk_size, why);
        if (!loop) GTEST_SKIP() << why;
        rig.list_disk(disk_size);
        random_file(rig.dir() / "plain", 3 * MiB + 5);
        const auto image = rig.dir() / "image.img";
        const auto packed = backend::run_tool(
            "sh", {"-c", std::string(c.compress) + " '" + (rig.dir() / "plain").string() + "' > '" +
                             image.string() + "'"});
        ASSERT_TRUE(packed && packed->succeeded());

        const auto run = run_writer(rig.platform, image.string(), rig.disk(disk_size));

        ASSERT_TRUE(run.outcome) << run.outcome.error();
        EXPECT_TRUE(read_prefix(loop->path(), 3 * MiB + 5) == read_all(rig.dir() / "plain"))
            << "the disk does not hold the decompressed image";
        const auto fractions = progress_of(run.events);
        ASSERT_EQ(fractions.size(), 4u) << "one Progress per 1 MiB of the decompressed image";
        for (std::size_t i = 1; i < fractions.size(); ++i)
            EXPECT_LE(fractions[i - 1], fractions[i]);
        EXPECT_GT(fractions.front(), 0.0f);
        EXPECT_EQ(fractions.back(), 1.0f);
        EXPECT_EQ(trailing_statuses(run.events), std::vector<std::string>{flushing_text});
    }
}

TEST(RawWriterCopy, RunsToItsEndWhenNobodyReceivesTheEvents) {
    RawRig rig;
    std::string why;
    auto loop = loop_disk(rig, 4 * MiB, why);
    if (!loop) GTEST_SKIP() << why;
    rig.list_disk(4 * MiB);
    random_file(rig.dir() / "image.img", 3 * MiB + 5);

    auto [sender, receiver] = backend::make_event_channel();
    { auto gone = std::move(receiver); }
    const auto outcome =
        backend::write_image(rig.platform, (rig.dir() / "image.img").string(), rig.disk(4 * MiB),
                             backend::Mode::raw, std::move(sender), no_windows_create);

    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(read_prefix(loop->path(), 3 * MiB + 5) == read_all(rig.dir() / "image.img"));
}

// A disk that holds less than the inventory says: the write at its end is short, the next one
// fails with ENOSPC, and the message carries the count written before that chunk.
TEST(RawWriterFailures, WriteFailureNamesTheBytesWrittenBeforeTheChunk) {
    const struct {
        const char* label;
        std::uint64_t real_size;
        std::uint64_t image_size;
        std::string expected;
        std::size_t progress_events;
    } cases[] = {
        {"fails in the third chunk", 2 * MiB + MiB / 2, 3 * MiB,
         "写入失败（已写入 2097152 字节）: No space left on device (os error 28)", 2},
        {"fails in the first chunk", MiB / 2, 2 * MiB,
         "写入失败（已写入 0 字节）: No space left on device (os error 28)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawRig rig;
        std::string why;
        auto loop = loop_disk(rig, c.real_size, why);
        if (!loop) GTEST_SKIP() << why;
        rig.list_disk(64 * MiB);
        random_file(rig.dir() / "image.img", c.image_size);

        const auto run =
            run_writer(rig.platform, (rig.dir() / "image.img").string(), rig.disk(64 * MiB));

        EXPECT_EQ(run.outcome, fail(c.expected));
        EXPECT_EQ(progress_of(run.events).size(), c.progress_events);
        EXPECT_TRUE(trailing_statuses(run.events).empty()) << "Status sent after a failed write";
        // What fitted is on the disk: the copy is not undone.
        EXPECT_TRUE(read_prefix(loop->path(), c.real_size) ==
                    read_all(rig.dir() / "image.img").substr(0, c.real_size));
    }
}

TEST(RawWriterFailures, MediumErrorIsReportedAtTheFlushNeverAsSuccess) {
    RawRig rig;
    std::string why;
    constexpr std::uint64_t disk_size = 8 * MiB;
    EioMount medium(rig.dir(), disk_size, 4 * MiB, why);
    if (!medium) GTEST_SKIP() << why;
    std::optional<LoopDevice> loop;
    {
        loop = LoopDevice::attach(medium.file(), why);
        if (!loop || !rig.link_node(loop->path(), why)) GTEST_SKIP() << why;
    }
    rig.list_disk(disk_size);
    random_file(rig.dir() / "image.img", 6 * MiB);

    const auto run =
        run_writer(rig.platform, (rig.dir() / "image.img").string(), rig.disk(disk_size));

    // The writes only reach the page cache; the medium's error surfaces when it is flushed.
    EXPECT_EQ(run.outcome, fail("刷新磁盘失败: Input/output error (os error 5)"));
    EXPECT_EQ(progress_of(run.events).size(), 6u);
    EXPECT_EQ(trailing_statuses(run.events), std::vector<std::string>{flushing_text});
    loop.reset();  // detach before the file system goes
}

// The target is a pipe that the test drains: after the first whole chunk has arrived, and
// before the writer can read past its second chunk, the image is made longer or shorter.
TEST(RawWriterFailures, ImageThatChangesSizeDuringTheCopyFails) {
    const struct {
        const char* label;
        std::uint64_t size;
        std::function<void(const fs::path&)> change;
        bool progress_past_one;
    } cases[] = {
        {"grows", 3 * MiB,
         [](const fs::path& image) {
             std::ofstream(image, std::ios::binary | std::ios::app) << std::string(MiB + 1, 'x');
         },
         true},
        {"shrinks", 8 * MiB, [](const fs::path& image) { fs::resize_file(image, MiB + MiB / 2); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawRig rig;
        const auto pipe = rig.dir() / "pipe";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        std::string why;
        if (!rig.link_node(pipe.string(), why)) GTEST_SKIP() << why;
        rig.list_disk(64 * MiB);
        const auto image = rig.dir() / "image.img";
        random_file(image, c.size);

        // The reader is opened first, so the writer's open does not wait. The test holds a
        // writing end of its own until the writer has returned: the drain sees end of file
        // only then, whether or not the writer ever opened the pipe.
        backend::UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader);
        backend::UniqueFd keeper(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(keeper);
        ASSERT_EQ(::fcntl(reader.get(), F_SETFL, 0), 0);
        std::uint64_t drained = 0;
        std::thread drain([&] {
            std::vector<char> buffer(64 * 1024);
            bool changed = false;
            for (;;) {
                const auto want =
                    changed ? buffer.size() : std::min<std::uint64_t>(buffer.size(), MiB - drained);
                const ssize_t n = ::read(reader.get(), buffer.data(), want);
                if (n <= 0) break;
                drained += static_cast<std::uint64_t>(n);
                if (!changed && drained == MiB) {
                    c.change(image);
                    changed = true;
                }
            }
        });

        const auto run = run_writer(rig.platform, image.string(), rig.disk(64 * MiB));
        keeper.reset();
        drain.join();

        EXPECT_EQ(run.outcome, fail("镜像大小在写入期间发生变化"));
        const auto fractions = progress_of(run.events);
        ASSERT_FALSE(fractions.empty());
        EXPECT_EQ(fractions.back() > 1.0f, c.progress_past_one);
        EXPECT_TRUE(trailing_statuses(run.events).empty()) << "flush status after a failure";
    }
}

}  // namespace
}  // namespace vessik::testing
