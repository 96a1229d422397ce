// A Platform in memory for tests that need no device: it lists the disks it is given, records
// every call in order and fails the calls it is told to, so the shared logic's checks and order
// of steps run as any user, without tools, mounts or /dev.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/platform.hpp"

namespace vessik::testing {

class RecordingPlatform : public backend::Platform {
  public:
    // What disks() answers.
    Result<std::vector<backend::Disk>> inventory = std::vector<backend::Disk>{};
    // A call named here fails: with the text for calls that answer one (is_whole_disk_path
    // then answers false), else with the errno.
    std::map<std::string, std::string> failing_texts;
    std::map<std::string, int> failing_errnos;
    // What attach_image makes readable under its directory (copied there; detach_image empties
    // the directory again), and what erase_disk answers as the mount point.
    std::filesystem::path attached_tree;
    std::filesystem::path volume = "/nonexistent/WINSETUP";
    // Flags that open_for_writing adds to O_RDWR | O_CLOEXEC, and the block size it answers.
    int extra_open_flags = 0;
    std::size_t block = 1;

    // The calls so far, each its name and its first argument: "unmount_disk /dev/disk4". The
    // writer's questions of an open device (block_size) are not recorded.
    std::vector<std::string> calls() const;

    Result<std::vector<backend::Disk>> disks() const override;
    Result<backend::UniqueFd> lock_disk(const backend::Disk& disk) const override;
    Outcome unmount_disk(const backend::Disk& disk) const override;
    std::expected<backend::UniqueFd, int> open_for_writing(
        const backend::Disk& disk) const override;
    std::expected<std::size_t, int> block_size(int fd) const override;
    std::expected<void, int> flush(int fd) const override;
    std::expected<void, int> synchronize_cache(int fd) const override;
    std::expected<backend::UniqueFd, int> open_for_read_back(const std::string& path,
                                                             int written) const override;
    bool is_whole_disk_path(std::string_view path) const override;
    Outcome check_not_system_or_image(const backend::Disk& target,
                                      const std::filesystem::path& image) const override;
    void clear_leftovers(const backend::ImageFile& image) const override;
    Result<backend::UniqueFd> attach_image(const backend::ImageFile& image,
                                           const std::filesystem::path& path,
                                           const std::filesystem::path& dir) const override;
    Outcome detach_image(const std::filesystem::path& dir, int attachment) const override;
    Result<std::filesystem::path> erase_disk(const backend::Disk& target) const override;
    std::expected<void, int> settle_file(int fd) const override;
    std::expected<void, int> settle_volume(int root) const override;
    Outcome release_volume(const std::filesystem::path& mount_point) const override;

  private:
    void record(std::string call) const;
    Outcome outcome_of(const std::string& name) const;
    std::expected<void, int> errno_of(const std::string& name) const;

    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

}  // namespace vessik::testing
