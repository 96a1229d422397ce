#include "support/recording_platform.hpp"

#include <fcntl.h>

#include <cerrno>

namespace vessik::testing {

std::vector<std::string> RecordingPlatform::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void RecordingPlatform::record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

Outcome RecordingPlatform::outcome_of(const std::string& name) const {
    if (auto it = failing_texts.find(name); it != failing_texts.end()) return fail(it->second);
    return {};
}

std::expected<void, int> RecordingPlatform::errno_of(const std::string& name) const {
    if (auto it = failing_errnos.find(name); it != failing_errnos.end())
        return std::unexpected(it->second);
    return {};
}

Result<std::vector<backend::Disk>> RecordingPlatform::disks() const {
    record("disks");
    if (auto it = failing_texts.find("disks"); it != failing_texts.end()) return fail(it->second);
    return inventory;
}

Result<backend::UniqueFd> RecordingPlatform::lock_disk(const backend::Disk& disk) const {
    record("lock_disk " + disk.path);
    if (auto failed = outcome_of("lock_disk"); !failed) return fail(failed.error());
    return backend::UniqueFd();
}

Outcome RecordingPlatform::unmount_disk(const backend::Disk& disk) const {
    record("unmount_disk " + disk.path);
    return outcome_of("unmount_disk");
}

std::expected<backend::UniqueFd, int> RecordingPlatform::open_for_writing(
    const backend::Disk& disk) const {
    record("open_for_writing " + disk.path);
    if (auto failed = errno_of("open_for_writing"); !failed) return std::unexpected(failed.error());
    const int fd = ::open(disk.path.c_str(), O_RDWR | O_CLOEXEC | extra_open_flags);
    if (fd < 0) return std::unexpected(errno);
    return backend::UniqueFd(fd);
}

std::expected<std::size_t, int> RecordingPlatform::block_size(int) const {
    return block;
}

std::expected<void, int> RecordingPlatform::flush(int) const {
    record("flush");
    return errno_of("flush");
}

std::expected<void, int> RecordingPlatform::synchronize_cache(int) const {
    record("synchronize_cache");
    return errno_of("synchronize_cache");
}

std::expected<backend::UniqueFd, int> RecordingPlatform::open_for_read_back(const std::string& path,
                                                                            int /*written*/) const {
    record("open_for_read_back " + path);
    if (auto failed = errno_of("open_for_read_back"); !failed)
        return std::unexpected(failed.error());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return backend::UniqueFd(fd);
}

bool RecordingPlatform::is_whole_disk_path(std::string_view path) const {
    record("is_whole_disk_path " + std::string(path));
    return !failing_texts.contains("is_whole_disk_path");
}

Outcome RecordingPlatform::check_not_system_or_image(const backend::Disk& target,
                                                     const std::filesystem::path&) const {
    record("check_not_system_or_image " + target.path);
    return outcome_of("check_not_system_or_image");
}

void RecordingPlatform::clear_leftovers(const backend::ImageFile&) const {
    record("clear_leftovers");
}

Result<backend::UniqueFd> RecordingPlatform::attach_image(const backend::ImageFile&,
                                                          const std::filesystem::path&,
                                                          const std::filesystem::path& dir) const {
    record("attach_image " + dir.string());
    if (auto failed = outcome_of("attach_image"); !failed) return fail(failed.error());
    if (!attached_tree.empty())
        std::filesystem::copy(attached_tree, dir, std::filesystem::copy_options::recursive);
    return backend::UniqueFd();
}

Outcome RecordingPlatform::detach_image(const std::filesystem::path& dir, int) const {
    record("detach_image " + dir.string());
    if (auto failed = outcome_of("detach_image"); !failed) return failed;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    return {};
}

Result<std::filesystem::path> RecordingPlatform::erase_disk(const backend::Disk& target) const {
    record("erase_disk " + target.path);
    if (auto it = failing_texts.find("erase_disk"); it != failing_texts.end())
        return fail(it->second);
    return volume;
}

std::expected<void, int> RecordingPlatform::settle_file(int) const {
    record("settle_file");
    return errno_of("settle_file");
}

std::expected<void, int> RecordingPlatform::settle_volume(int) const {
    record("settle_volume");
    return errno_of("settle_volume");
}

Outcome RecordingPlatform::release_volume(const std::filesystem::path& mount_point) const {
    record("release_volume " + mount_point.string());
    return outcome_of("release_volume");
}

}  // namespace vessik::testing
