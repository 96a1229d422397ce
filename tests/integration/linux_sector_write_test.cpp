// Whole-sector writes on a device that takes nothing else: a loop device with 4096-byte logical
// sectors opened O_DIRECT refuses any write that is not whole sectors at sector offsets from
// memory aligned to them, as macOS's raw disk nodes do. Both writers must put every image size
// on it and keep what the disk held after the image's last byte. Needs root and loop devices.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>

#include "backend/linux/linux_platform.hpp"
#include "backend/write/image_file.hpp"
#include "backend/write/image_source.hpp"
#include "backend/write/image_writer.hpp"
#include "backend/write/stick_writer.hpp"
#include "support/files.hpp"
#include "support/loop_device.hpp"
#include "support/raw_rig.hpp"
#include "support/recording_platform.hpp"

namespace vessik::testing {
namespace {

constexpr std::uint32_t sector = 4096;
constexpr std::uint64_t disk_size = 8 * MiB;

// The recording platform, but the disk opened for direct I/O and its block size the Linux
// platform's answer for it.
class DirectIo final : public RecordingPlatform {
  public:
    std::expected<backend::UniqueFd, int> open_for_writing(
        const backend::Disk& disk) const override {
        backend::UniqueFd fd(::open(disk.path.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT));
        if (!fd) return std::unexpected(errno);
        return fd;
    }
    std::expected<std::size_t, int> block_size(int fd) const override {
        return linux_.block_size(fd);
    }

  private:
    backend::linux_os::LinuxPlatform linux_;
};

Outcome page_writer(const backend::Platform& platform, const fs::path& image,
                    const backend::Disk& disk) {
    return run_writer(platform, image.string(), disk).outcome;
}

Outcome streaming_writer(const backend::Platform& platform, const fs::path& image,
                         const backend::Disk& disk) {
    auto opened = backend::open_image(image.string());
    if (!opened) return fail(std::move(opened.error()));
    backend::ImageFileSource source(*opened);
    auto plan = backend::stream_plan(opened->size());
    plan.verify = true;
    auto outcomes =
        backend::write_sticks(platform, source, {disk}, plan, [](const backend::StickEvent&) {});
    return std::move(outcomes.front());
}

TEST(SectorWrites, EveryImageSizeGoesOnInWholeSectorsAndTheRestOfTheDiskStays) {
    const struct {
        const char* label;
        std::function<Outcome(const backend::Platform&, const fs::path&, const backend::Disk&)>
            write;
    } writers[] = {{"the page's writer", page_writer},
                   {"the streaming writer, verified", streaming_writer}};
    const std::uint64_t sizes[] = {1, 511, 4095, 4097, 3 * MiB + 7};
    for (const auto& writer : writers) {
        for (const auto size : sizes) {
            SCOPED_TRACE(std::string(writer.label) + ", " + std::to_string(size) + " bytes");
            ScratchDir dir;
            random_file(dir / "backing", disk_size);  // what the disk held before
            const auto before = read_all(dir / "backing");
            std::string why;
            const auto loop = LoopDevice::attach(dir / "backing", why, sector);
            if (!loop) GTEST_SKIP() << why;
            random_file(dir / "image.img", size);
            const backend::Disk disk{loop->path(), loop->name(), disk_size, false};
            DirectIo platform;
            platform.inventory = std::vector<backend::Disk>{disk};

            const auto outcome = writer.write(platform, dir / "image.img", disk);

            ASSERT_TRUE(outcome) << outcome.error();
            const auto after = read_prefix(loop->path(), disk_size);
            EXPECT_TRUE(after.substr(0, size) == read_all(dir / "image.img"))
                << "the image is not on the disk";
            EXPECT_TRUE(after.substr(size) == before.substr(size))
                << "bytes after the image changed";
        }
    }
}

// The Linux platform's block size is the device's logical sector; a file takes any length.
TEST(SectorWrites, BlockSizeIsTheLogicalSector) {
    ScratchDir dir;
    sparse_file(dir / "backing", MiB);
    std::string why;
    const auto loop = LoopDevice::attach(dir / "backing", why, sector);
    if (!loop) GTEST_SKIP() << why;
    const backend::linux_os::LinuxPlatform platform;
    const backend::UniqueFd device(::open(loop->path().c_str(), O_RDONLY | O_CLOEXEC));
    const backend::UniqueFd file(::open((dir / "backing").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(platform.block_size(device.get()), std::size_t{sector});
    EXPECT_EQ(platform.block_size(file.get()), std::size_t{1});
}

}  // namespace
}  // namespace vessik::testing
