// platform/: the seam between the shared logic and each operating system (linux/, macos/ beside
// it).
//
// Everything that differs between operating systems, behind one interface. The shared logic
// (the writer's checks, the job, the installer pipeline) calls only this. Implementations keep
// no mutable state, so one instance serves every thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/disk.hpp"
#include "backend/tools/tool_path.hpp"
#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/write/image_file.hpp"

namespace vessik::backend {

class Platform {
  public:
    virtual ~Platform() = default;

    // The disks the user may write to, freshly read, in the order the system reports them.
    virtual Result<std::vector<Disk>> disks() const = 0;

    // Where the platform and the shared logic find outside tools (the inherited PATH unless a
    // platform fixes its own).
    virtual ToolPath tools() const { return {}; }

    // Raw writing. `unmount_disk` unmounts every volume of the disk (error text of the tool
    // run). `open_for_writing` opens the disk for reading and writing (the last, partial block
    // of an image is read before it is written), not inherited by child processes; the errno,
    // EACCES when the user was not allowed to. Every write to it is whole `block_size` blocks
    // at block offsets (1: any length goes).
    virtual Outcome unmount_disk(const Disk& disk) const = 0;
    virtual std::expected<UniqueFd, int> open_for_writing(const Disk& disk) const;
    virtual std::expected<std::size_t, int> block_size(int /*fd*/) const { return 1; }
    // Called after each chunk has been written at [offset, offset + length); lets a platform
    // pace the writeback so that progress reflects what reached the device. The errno of a
    // write-back failure it has seen, which ends the copy; everything before the offset of the
    // last call that succeeded is then on the device.
    virtual std::expected<void, int> wrote_chunk(int /*fd*/, std::uint64_t /*offset*/,
                                                 std::size_t /*length*/) const {
        return {};
    }
    // Forces everything written to the open device onto the medium; the errno on failure.
    // A device that does not take this kind of flush answers ENOTTY, ENOTSUP or EINVAL: the
    // writer then falls back to fsync and `synchronize_cache`, which asks the drive to write
    // its cache to the medium (ENOTTY where the platform has no such request).
    virtual std::expected<void, int> flush(int fd) const = 0;
    virtual std::expected<void, int> synchronize_cache(int /*fd*/) const {
        return std::unexpected(ENOTTY);
    }
    // Verification: opens the disk (`path` is its Disk path) for reading so that every read comes
    // from the medium, never from a cache (the device's cached pages dropped, the file bypassing
    // the cache). Offsets, lengths and buffers of its reads must be page-aligned. The errno.
    virtual std::expected<UniqueFd, int> open_uncached(const std::string& path) const = 0;

    // Installer media. A device path that names a whole disk of this platform.
    virtual bool is_whole_disk_path(std::string_view path) const = 0;
    // "目标磁盘包含系统或镜像文件。" when the running system ("/") or `image` lies on `target`.
    virtual Outcome check_not_system_or_image(const Disk& target,
                                              const std::filesystem::path& image) const = 0;
    // Makes the files of the opened `image` readable, read-only, under `dir`; `path` is its
    // canonical path, for a system that can attach only by name. On failure something may
    // still be attached there: the caller detaches `dir` on every path.
    virtual Outcome attach_image(const ImageFile& image, const std::filesystem::path& path,
                                 const std::filesystem::path& dir) const = 0;
    // Undoes attach_image; every outcome is ignored.
    virtual void detach_image(const std::filesystem::path& dir) const = 0;
    // Erases the disk as GPT with one FAT32 volume "WINSETUP"; answers its mount point.
    virtual Result<std::filesystem::path> erase_disk(const Disk& target) const = 0;
    // Getting the installer volume onto the medium with every write-back error seen (close,
    // sync(1) and umount all succeed after the kernel has dropped data it could not write).
    // Every file written onto the volume passes through `settle_file` before it is closed, and
    // the finished volume through `settle_volume`, given its root directory opened before
    // anything was written to it. The errno of the first failure either has seen.
    virtual std::expected<void, int> settle_file(int fd) const = 0;
    virtual std::expected<void, int> settle_volume(int root) const = 0;
    // After the final sync, or after a failure once the volume exists: what the platform does
    // with the volume (nothing on macOS, where it stays mounted).
    virtual Outcome release_volume(const std::filesystem::path& /*mount_point*/) const {
        return {};
    }
};

}  // namespace vessik::backend
