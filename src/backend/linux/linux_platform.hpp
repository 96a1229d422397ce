// The Linux platform: lsblk for the inventory (less the disks in use beyond our reach, each
// named by its vendor and model), udev's lock on the disk, umount, fsync with paced writeback.
#pragma once

#include "backend/platform/platform.hpp"

namespace vessik::backend::linux_os {

class LinuxPlatform final : public Platform {
  public:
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
    void detach_image(const std::filesystem::path& dir, int attachment) const override;
    Result<std::filesystem::path> erase_disk(const Disk& target) const override;
    std::expected<void, int> settle_file(int fd) const override;
    std::expected<void, int> settle_volume(int root) const override;
    Outcome restore_disk(const Disk& target, std::string_view label) const override;
    Outcome power_off(const Disk& target) const override;
    std::vector<std::string> mount_points(const Disk& disk) const override;
    Outcome release_volume(const std::filesystem::path& mount_point) const override;
    // Debian and Ubuntu ship the tool in the package `wimtools`.
    std::string missing_splitter_text() const override {
        return "请先安装 wimlib-imagex（例如 sudo apt install wimtools）";
    }
    // /dev/stdin is made by udev or init and may be missing; /proc is always there.
    std::string standard_input_path() const override { return "/proc/self/fd/0"; }
};

}  // namespace vessik::backend::linux_os
