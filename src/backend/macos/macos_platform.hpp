// The macOS platform: diskutil, hdiutil and plutil found on PATH, F_FULLFSYNC for the flush.
// It compiles anywhere, so a Linux build can run it against stand-in tools.
#pragma once

#include "backend/platform/platform.hpp"

namespace vessik::backend::macos {

class MacosPlatform final : public Platform {
  public:
    Result<std::vector<Disk>> disks() const override;
    Outcome unmount_disk(const Disk& disk) const override;
    std::expected<void, int> flush(int fd) const override;
    std::expected<UniqueFd, int> open_uncached(const std::string& path) const override;

    bool is_whole_disk_path(std::string_view path) const override;
    Outcome check_not_system_or_image(const Disk& target,
                                      const std::filesystem::path& image) const override;
    Result<UniqueFd> attach_image(const ImageFile& image, const std::filesystem::path& path,
                                  const std::filesystem::path& dir) const override;
    void detach_image(const std::filesystem::path& dir, int attachment) const override;
    Result<std::filesystem::path> erase_disk(const Disk& target) const override;
    std::expected<void, int> settle_file(int fd) const override;
    std::expected<void, int> settle_volume(int root) const override;
    Outcome restore_disk(const Disk& target, std::string_view label) const override;
    Outcome power_off(const Disk& target) const override;
};

}  // namespace vessik::backend::macos
