// platform/: the seam between the shared logic and each operating system (linux/, macos/ beside
// it).
//
// Everything that differs between operating systems, behind one interface. The shared logic
// (the writer's checks, the job, the installer pipeline) calls only this. Implementations keep
// no mutable state, so one instance serves every thread.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/disk.hpp"
#include "backend/tools/process.hpp"
#include "backend/tools/tool_path.hpp"
#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/write/image_file.hpp"

namespace vessik::backend {

// A descriptor handed to a tool, open in it as descriptor `as`.
struct PassedFd {
    int fd;
    int as;
};

// The disk a job opened, as the system knew it then, so that powering it down afterwards reaches
// that very disk and never another that has come to carry its name since.
struct HeldDisk {
    dev_t device = 0;   // the node's device number
    std::string place;  // where the system lists the device (Linux: its sysfs path)
    UniqueFd listing;   // the system's own handle on that listing (Linux: its sysfs folder)
};

class Platform {
  public:
    virtual ~Platform() = default;

    // The disks the user may write to, freshly read, in the order the system reports them.
    virtual Result<std::vector<Disk>> disks() const = 0;

    // Where the platform and the shared logic find outside tools (the inherited PATH unless a
    // platform fixes its own).
    virtual ToolPath tools() const { return {}; }

    // Keeps the system's device manager and the desktop off the disk while a job changes it:
    // held from before the unmount until the returned descriptor is closed, after the job's last
    // write and its own mounts of the disk are gone. An empty descriptor where the system has no
    // such protocol. The error text when the disk cannot be held.
    virtual Result<UniqueFd> lock_disk(const Disk& /*disk*/) const { return UniqueFd(); }

    // Raw writing. `unmount_disk` unmounts every volume of the disk (error text of the tool
    // run), before a raw write and before the installer's erase. `open_for_writing` opens the
    // disk for reading and writing (the last, partial block of an image is read before it is
    // written), not inherited by child processes; the errno, EACCES when the user was not
    // allowed to. Every write to it is whole `block_size` blocks at block offsets (1: any
    // length goes).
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
    // Verification: a descriptor of the disk (`path` is its Disk path; `written` the descriptor
    // the write went through, still open) from which every read comes from the medium, never
    // from a cache (the device's cached pages dropped, the file bypassing the cache). Offsets,
    // lengths and buffers of its reads must be page-aligned. The errno.
    virtual std::expected<UniqueFd, int> open_for_read_back(const std::string& path,
                                                            int written) const = 0;

    // Installer media. A device path that names a whole disk of this platform.
    virtual bool is_whole_disk_path(std::string_view path) const = 0;
    // "目标磁盘包含系统或镜像文件。" when the running system ("/") or `image` lies on `target`.
    virtual Outcome check_not_system_or_image(const Disk& target,
                                              const std::filesystem::path& image) const = 0;
    // The same for the opened image (`path` its canonical path): a platform that can tell the
    // disk from the open file does so (macOS: the volume's device, from fstatfs); by default the
    // path is checked.
    virtual Outcome check_not_system_or_opened_image(const Disk& target, const ImageFile& image,
                                                     const std::filesystem::path& path) const {
        (void)image;
        return check_not_system_or_image(target, path);
    }
    // Before anything is attached: removes what an earlier job of ours that was killed left
    // attached over this same image (its private mounts of it); failures are ignored, since
    // nothing of this job depends on them.
    virtual void clear_leftovers(const ImageFile& /*image*/) const {}
    // Makes the files of the opened `image` readable, read-only, under `dir`; `path` is its
    // canonical path, for a system that can attach only by name. Answers what holds the
    // attachment (an empty descriptor where nothing needs holding), which the caller keeps
    // until after detach_image. On failure something may still be attached there: the caller
    // detaches `dir` on every path.
    virtual Result<UniqueFd> attach_image(const ImageFile& image, const std::filesystem::path& path,
                                          const std::filesystem::path& dir) const = 0;
    // Undoes attach_image, given what it answered (-1 when it failed). The error text when
    // something of the image is still mounted or attached afterwards (a platform whose tool
    // cannot say so answers success).
    virtual Outcome detach_image(const std::filesystem::path& dir, int attachment) const = 0;
    // Erases the disk as GPT with one FAT32 volume "WINSETUP"; answers its mount point.
    virtual Result<std::filesystem::path> erase_disk(const Disk& target) const = 0;
    // Getting the installer volume onto the medium with every write-back error seen (close,
    // sync(1) and umount all succeed after the kernel has dropped data it could not write).
    // Every file written onto the volume passes through `settle_file` before it is closed, and
    // the finished volume through `settle_volume`, given its root directory opened before
    // anything was written to it. The errno of the first failure either has seen.
    virtual std::expected<void, int> settle_file(int fd) const = 0;
    virtual std::expected<void, int> settle_volume(int root) const = 0;
    // A name by which a tool opens the file that is its standard input, so that it reads exactly
    // the file we opened (a name of that file could lead elsewhere by the time the tool runs).
    virtual std::string standard_input_path() const { return "/dev/stdin"; }
    // Runs a tool that reads what the user brought (the WIM of their image) with the rights of
    // the user the job is for: `input` as its standard input and each of `pass` open in it as
    // its `as`, output captured as run_tool does. By default as this process, passing nothing
    // but the input (a tool here then reaches folders by name).
    virtual std::expected<ToolRun, int> run_as_user(std::string_view program,
                                                    const std::vector<std::string>& args, int input,
                                                    std::span<const PassedFd> /*pass*/) const {
        return run_tool_reading(tools(), program, args, input);
    }
    // Makes a folder of the job's own (open as `folder`) the user's, so that such a tool may
    // write into it; by default nothing, the tools running as this process. The errno.
    virtual std::expected<void, int> give_folder_to_user(int /*folder*/) const { return {}; }
    // The name by which such a tool reaches `folder`, passed to it as descriptor `fd`.
    virtual std::string passed_folder_path(int /*fd*/, const std::filesystem::path& folder) const {
        return folder.string();
    }
    // After the final sync, or after a failure once the volume exists: what the platform does
    // with the volume (nothing on macOS, where it stays mounted).
    virtual Outcome release_volume(const std::filesystem::path& /*mount_point*/) const {
        return {};
    }
    // What to tell a user whose system lacks the WIM split tool: where it comes from here.
    virtual std::string missing_splitter_text() const {
        return "请先安装 wimlib-imagex（例如 brew install wimlib）";
    }

    // Restoring a stick to an ordinary empty drive: every old signature wiped (both GPT
    // headers, ISO 9660 and hybrid marks, the MBR), one MBR partition over the whole disk with
    // FAT32 up to 32 GiB and exFAT above, named `label` (a valid FAT label); nothing of it is
    // mounted afterwards. The caller has checked the disk against a fresh inventory.
    virtual Outcome restore_disk(const Disk& target, std::string_view label) const;
    // Powers the disk down so that it may be pulled out (the system forgets it).
    virtual Outcome power_off(const Disk& target) const;
    // What identifies `target` for power_off below, taken when a job starts on it (nothing
    // where the platform finds the disk again by itself). The error text when it cannot be.
    virtual Result<HeldDisk> hold_disk(const Disk& /*target*/) const { return HeldDisk{}; }
    // Powers down the disk `held` names, once it is checked to be the one still there.
    virtual Outcome power_off(const Disk& target, const HeldDisk& /*held*/) const {
        return power_off(target);
    }
    // Where the disk's volumes are mounted now, for a person to read; empty when none are or
    // the platform cannot tell.
    virtual std::vector<std::string> mount_points(const Disk& /*disk*/) const { return {}; }
};

}  // namespace vessik::backend
