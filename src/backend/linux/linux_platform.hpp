// The Linux platform: lsblk for the inventory (less the disks in use beyond our reach, each
// named by its vendor and model), udev's lock on the disk, umount, fsync with paced writeback.
#pragma once

#include <sys/types.h>

#include <optional>

#include "backend/linux/linux_mount_space.hpp"
#include "backend/platform/platform.hpp"

namespace vessik::backend::linux_os {

// hold_disk and power_off over the sysfs tree at `sysfs`: the disk's node checked to be the
// device sysfs lists under its name, and that device's own folder (/sys/dev/block/MAJ:MIN,
// resolved) held open; before its delete switch is written, the number must still lead to that
// folder and the folder must still be the device's. "写入的 U 盘已被拔出或更换" otherwise.
Result<HeldDisk> hold_disk_in(const std::filesystem::path& sysfs, const Disk& target);
Outcome power_off_held(const std::filesystem::path& sysfs, const HeldDisk& held);

class LinuxPlatform final : public Platform {
  public:
    // `user`: the user whose rights the tools that read what the user brought run with (the
    // WIM splitter); nothing: our own. The mount namespace the platform is made in is taken for
    // the system's: its inventory, its unmounts and its leftovers are looked at there, even
    // after the process has moved into a namespace of its own (enter_private_mounts).
    explicit LinuxPlatform(std::optional<uid_t> user = std::nullopt)
        : user_(user), system_mounts_(current_mount_namespace()) {}

    Result<std::vector<Disk>> disks() const override;
    Result<UniqueFd> lock_disk(const Disk& disk) const override;
    Outcome unmount_disk(const Disk& disk) const override;
    std::expected<UniqueFd, int> open_for_writing(const Disk& disk) const override;
    std::expected<std::size_t, int> block_size(int fd) const override;
    std::expected<void, int> wrote_chunk(int fd, std::uint64_t offset,
                                         std::size_t length) const override;
    std::expected<void, int> flush(int fd) const override;
    std::expected<UniqueFd, int> open_for_read_back(const std::string& path,
                                                    int written) const override;

    bool is_whole_disk_path(std::string_view path) const override;
    Outcome check_not_system_or_image(const Disk& target,
                                      const std::filesystem::path& image) const override;
    void clear_leftovers(const ImageFile& image) const override;
    Result<UniqueFd> attach_image(const ImageFile& image, const std::filesystem::path& path,
                                  const std::filesystem::path& dir) const override;
    Outcome detach_image(const std::filesystem::path& dir, int attachment) const override;
    Result<std::filesystem::path> erase_disk(const Disk& target) const override;
    std::expected<void, int> settle_file(int fd) const override;
    std::expected<void, int> settle_volume(int root) const override;
    Outcome restore_disk(const Disk& target, std::string_view label) const override;
    Outcome power_off(const Disk& target) const override;
    Result<HeldDisk> hold_disk(const Disk& target) const override;
    Outcome power_off(const Disk& target, const HeldDisk& held) const override;
    std::vector<std::string> mount_points(const Disk& disk) const override;
    Outcome release_volume(const std::filesystem::path& mount_point) const override;
    // Debian and Ubuntu ship the tool in the package `wimtools`.
    std::string missing_splitter_text() const override {
        return "请先安装 wimlib-imagex（例如 sudo apt install wimtools）";
    }
    // /dev/stdin is made by udev or init and may be missing; /proc is always there.
    std::string standard_input_path() const override { return "/proc/self/fd/0"; }
    std::string passed_folder_path(int fd, const std::filesystem::path& /*folder*/) const override {
        return "/proc/self/fd/" + std::to_string(fd);
    }
    std::expected<void, int> give_folder_to_user(int folder) const override;
    std::expected<ToolRun, int> run_as_user(std::string_view program,
                                            const std::vector<std::string>& args, int input,
                                            std::span<const PassedFd> pass) const override;

  private:
    Result<std::vector<Disk>> disks_here() const;
    Outcome unmount_disk_here(const Disk& disk) const;
    Outcome check_here(const Disk& target, const std::filesystem::path& image) const;
    void clear_leftovers_here(const ImageFile& image) const;
    std::vector<std::string> mount_points_here(const Disk& disk) const;
    // `work`'s answer, got in the system's mount namespace; `unreachable` when it cannot be.
    template <class Answer, class Work>
    Answer in_system_mounts(Work&& work, Answer unreachable) const {
        std::optional<Answer> answer;
        if (!in_mount_namespace(system_mounts_, [&] { answer.emplace(work()); }) || !answer)
            return unreachable;
        return std::move(*answer);
    }

    std::optional<uid_t> user_;
    UniqueFd system_mounts_;
};

}  // namespace vessik::backend::linux_os
