// The macOS platform: diskutil, hdiutil and plutil found on the tool path it is given, the disk
// opened through authopen as its raw node, F_FULLFSYNC for the flush. It compiles anywhere, so a
// Linux build can run it against stand-in tools.
#pragma once

#include <nlohmann/json.hpp>

#include "backend/macos/disk_authorization.hpp"
#include "backend/platform/platform.hpp"

namespace vessik::backend::macos {

class MacosPlatform final : public Platform {
  public:
    // Every outside tool, authopen included, comes from `tools` and nowhere else. A job's
    // platform carries the job's `authorization` (not owned; it must outlive the platform),
    // which every authopen run gets instead of asking the user again.
    explicit MacosPlatform(ToolPath tools, const JobAuthorization* authorization = nullptr)
        : tools_(std::move(tools)), authorization_(authorization) {}

    ToolPath tools() const override { return tools_; }
    Result<std::vector<Disk>> disks() const override;
    Outcome unmount_disk(const Disk& disk) const override;
    std::expected<UniqueFd, int> open_for_writing(const Disk& disk) const override;
    std::expected<std::size_t, int> block_size(int fd) const override;
    std::expected<void, int> flush(int fd) const override;
    std::expected<void, int> synchronize_cache(int fd) const override;
    std::expected<UniqueFd, int> open_for_read_back(const std::string& path,
                                                    int written) const override;

    bool is_whole_disk_path(std::string_view path) const override;
    Outcome check_not_system_or_image(const Disk& target,
                                      const std::filesystem::path& image) const override;
    Outcome check_not_system_or_opened_image(const Disk& target, const ImageFile& image,
                                             const std::filesystem::path& path) const override;
    Result<UniqueFd> attach_image(const ImageFile& image, const std::filesystem::path& path,
                                  const std::filesystem::path& dir) const override;
    Outcome detach_image(const std::filesystem::path& dir, int attachment) const override;
    Result<std::filesystem::path> erase_disk(const Disk& target) const override;
    std::expected<void, int> settle_file(int fd) const override;
    std::expected<void, int> settle_volume(int root) const override;
    Outcome restore_disk(const Disk& target, std::string_view label) const override;
    Outcome power_off(const Disk& target) const override;

  private:
    Result<nlohmann::json> disk_info(const std::string& what) const;
    Outcome check_apfs_stores(const std::string& container, const std::string& target_name) const;
    Outcome check_path(const std::string& path, const std::string& target_name) const;

    ToolPath tools_;
    const JobAuthorization* authorization_;
};

// The raw node of a disk ("/dev/disk4" → "/dev/rdisk4"), which the writer opens.
std::string raw_node(const std::string& disk_path);

}  // namespace vessik::backend::macos
