// The shared installer pipeline. Everything that differs between systems (which disk holds
// what, attaching the image, erasing the target) is the platform's; the order of the steps,
// the checks between them and the release of the mounted image are kept here, once. Every
// check that can refuse the job runs before the erase, so a refusal leaves the disk untouched.
#include "windows_media/create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>

#include "backend/platform/temporary_directory.hpp"
#include "backend/tools/process.hpp"
#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/util/utf8.hpp"
#include "windows_media/boot_manager.hpp"
#include "windows_media/copy_tree.hpp"
#include "windows_media/directory_listing.hpp"
#include "windows_media/find_case.hpp"
#include "windows_media/inspect_tree.hpp"
#include "windows_media/mount_guard.hpp"
#include "windows_media/tree_walk.hpp"
#include "windows_media/user_tool.hpp"

namespace vessik::windows_media {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t space_margin = 536'870'912;  // room for the file system itself
constexpr const char* split_part_megabytes = "3800";
constexpr std::string_view exporting_text = "正在将 install.esd 转换为可拆分的 WIM……";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

Outcome target_unchanged(const backend::Platform& platform, const backend::Disk& target) {
    auto fresh = platform.disks();
    if (!fresh) return fail(std::move(fresh.error()));
    for (const auto& disk : *fresh)
        if (backend::same_disk(disk, target)) return {};
    return fail("目标磁盘状态已改变");
}

// wimlib-imagex names the parts install.swm, install2.swm, install3.swm and so on.
bool is_split_part(std::string_view name) {
    constexpr std::string_view stem = "install", suffix = ".swm";
    if (!name.starts_with(stem) || !name.ends_with(suffix)) return false;
    return std::ranges::all_of(name.substr(stem.size(), name.size() - stem.size() - suffix.size()),
                               [](char c) { return c >= '0' && c <= '9'; });
}

// The parts were written by another process: each is opened again to be settled.
Outcome settle_split_parts(const backend::Platform& platform, const fs::path& sources) {
    const auto entries = list_directory(sources);
    if (!entries) return fail("复制失败: " + entries.error());
    for (const auto& entry : *entries) {
        if (!is_split_part(entry.path().filename().native())) continue;
        const backend::UniqueFd part(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!part) return fail("复制失败: " + backend::last_system_error());
        if (auto settled = platform.settle_file(part.get()); !settled)
            return fail("复制失败: " + backend::system_error_text(settled.error()));
    }
    return {};
}

// The splitter reads install.wim through a descriptor opened and checked as the copy opens
// every file (or the exported WIM, opened from our own folder), handed to it as its standard
// input: given the path, it would resolve it again and could meet a link put in the file's
// place since the inspection. It parses bytes the user brought, so it runs with the user's
// rights (run_as_user), and writes its parts into the target's sources folder, handed to it
// open as well: the folder's path may lie where the user may not go.
Outcome split(const backend::Platform& platform, int wim, const fs::path& volume) {
    const auto sources = find_case(volume, "sources");
    if (!sources) return fail("缺少目标 sources 目录");
    const auto run = run_wim_tool_into(
        platform, *sources, FolderOwner::user, wim,
        [](const std::string& input, const std::string& folder) -> std::vector<std::string> {
            return {"split", input, (fs::path(folder) / "install.swm").string(),
                    split_part_megabytes};
        });
    if (!run) return fail(run.error());
    if (!run->succeeded()) return fail("WIM 拆分失败: " + backend::lossy_utf8(run->err));
    return settle_split_parts(platform, *sources);
}

Outcome split_file(const backend::Platform& platform, const fs::path& mount_dir,
                   const fs::path& wim, const std::optional<fs::path>& exported,
                   const fs::path& volume) {
    if (exported) {
        const backend::UniqueFd file(::open(exported->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file) return fail(backend::last_system_error());
        return split(platform, file.get(), volume);
    }
    const auto checked = open_tree_file(mount_dir, wim.lexically_relative(mount_dir));
    if (!checked) return fail(checked.error());
    return split(platform, checked->get(), volume);
}

}  // namespace

// "Done" must mean on the medium: every file and part is settled by the platform, whose errors
// close, sync(1) and umount would hide. A stop request ends the copy early and is looked at
// again once the split is done.
Outcome fill_volume(const backend::Platform& platform, const fs::path& mount_dir,
                    const fs::path& volume, const std::optional<fs::path>& split_wim,
                    const backend::EventSender& events, const VolumeExtras& extras) {
    // Opened before anything is written, so that settling the volume sees every error since.
    const backend::UniqueFd root(::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return fail("复制失败: " + backend::last_system_error());
    const SettleFile settle = [&platform](int fd) { return platform.settle_file(fd); };
    const StopRequested stop = [&events] { return events.stop_requested(); };
    if (auto copied = copy_tree(mount_dir, volume, split_wim, settle, stop); !copied) return copied;
    if (extras.boot_manager_2023)
        if (auto placed = place_boot_manager_2023(*extras.boot_manager_2023, volume, settle);
            !placed)
            return placed;
    if (split_wim)
        if (auto parts = split_file(platform, mount_dir, *split_wim, extras.exported_wim, volume);
            !parts)
            return parts;
    if (stop()) return fail(backend::stopped_text);
    if (auto settled = platform.settle_volume(root.get()); !settled)
        return fail("复制失败: " + backend::system_error_text(settled.error()));
    if (auto synced = backend::command(platform.tools(), "sync", {}); !synced)
        return fail(synced.error());
    return {};
}

namespace {

// The exported WIM is rarely smaller than the ESD (LZX packs less tightly than the ESD's
// solid LZMS): half as much again is asked for, so that a folder plainly too small is named
// before the export rather than by a failure after minutes of it.
std::uint64_t export_room(std::uint64_t esd_size) {
    return saturating_add(esd_size, esd_size / 2);
}

// A private folder (mode 0700) under the temporary directory, for what the job makes on the
// way (the WIM an ESD is exported to, the files taken from boot.wim), removed with everything
// in it when the job ends, however it ends: failure, a stop, the helper's SIGTERM (which ends
// the job through the same returns).
class PrivateFolder {
  public:
    static Result<PrivateFolder> make(const fs::path& parent, std::string_view stem) {
        std::string pattern = (parent / (std::string(stem) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) return fail(backend::last_system_error());
        return PrivateFolder(pattern);
    }
    PrivateFolder(PrivateFolder&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder() {
        if (dir_.empty()) return;
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const fs::path& path() const { return dir_; }
    fs::path wim() const { return dir_ / "install.wim"; }

  private:
    explicit PrivateFolder(fs::path dir) : dir_(std::move(dir)) {}
    fs::path dir_;
};

std::string export_room_text(const fs::path& parent, std::uint64_t needed, std::uint64_t free) {
    return "临时文件夹 " + backend::lossy_utf8(parent.native()) +
           " 空间不足，无法转换 install.esd（需要 " + std::to_string(needed) + " 字节，可用 " +
           std::to_string(free) + " 字节）";
}

// Exports every image of the ESD to a WIM of plain LZX resources, which wimlib-imagex can
// split; reads the ESD through a checked descriptor, as the split reads install.wim.
Result<PrivateFolder> export_esd(const backend::Platform& platform, const fs::path& mount_dir,
                                 const fs::path& esd, const backend::EventSender& events) {
    const auto checked = open_tree_file(mount_dir, esd.lexically_relative(mount_dir));
    if (!checked) return fail(checked.error());
    struct stat info {};
    if (::fstat(checked->get(), &info) != 0) return fail(backend::last_system_error());
    const fs::path parent = backend::temporary_directory();
    struct statvfs space {};
    if (::statvfs(parent.c_str(), &space) != 0) return fail(backend::last_system_error());
    const std::uint64_t free = std::uint64_t{space.f_bavail} * space.f_frsize;
    const std::uint64_t needed = export_room(static_cast<std::uint64_t>(info.st_size));
    if (free < needed) return fail(export_room_text(parent, needed, free));
    auto folder = PrivateFolder::make(parent, "vessik-esd");
    if (!folder) return fail(std::move(folder.error()));

    events.send(backend::Status{std::string(exporting_text)});
    // The ESD is the user's: the tool that parses it runs with their rights.
    auto run =
        run_wim_tool_into(platform, folder->path(), FolderOwner::job, checked->get(),
                          [&](const std::string& input, const std::string& dest) {
                              return std::vector<std::string>{
                                  "export", input, "all",
                                  (std::filesystem::path(dest) / folder->wim().filename()).string(),
                                  "--compress=LZX"};
                          });
    if (!run) return fail(std::move(run.error()));
    if (!run->succeeded()) return fail("install.esd 转换失败: " + backend::lossy_utf8(run->err));
    return folder;
}

// The 2023 boot manager and fonts from the image's boot.wim, read through a checked descriptor.
Result<PrivateFolder> take_boot_manager_2023(const backend::Platform& platform,
                                             const fs::path& mount_dir) {
    const auto sources = find_case(mount_dir, "sources");
    const auto boot_wim = sources ? find_case(*sources, "boot.wim") : std::nullopt;
    if (!boot_wim) return fail("缺少 sources/boot.wim");
    const auto checked = open_tree_file(mount_dir, boot_wim->lexically_relative(mount_dir));
    if (!checked) return fail(checked.error());
    auto folder = PrivateFolder::make(backend::temporary_directory(), "vessik-boot");
    if (!folder) return fail(std::move(folder.error()));
    if (auto taken = extract_boot_manager_2023(platform, checked->get(), folder->path()); !taken)
        return fail(std::move(taken.error()));
    return folder;
}

// Steps from the mount on: the caller's guard releases the mount whatever happens here.
Outcome build_from_mount(const backend::Platform& platform, const backend::ImageFile& image,
                         const fs::path& canonical, const backend::Disk& target,
                         const backend::EventSender& events, Mount& mount,
                         const CreateOptions& options) {
    const fs::path& mount_dir = mount.dir();
    auto attached = platform.attach_image(image, canonical, mount_dir);
    if (!attached) return fail(std::move(attached.error()));
    mount.hold(std::move(*attached));

    const auto tree = inspect_tree(mount_dir);
    if (!tree) return fail(tree.error());
    if (saturating_add(tree->total_bytes, space_margin) > target.size)
        return fail("目标磁盘空间不足");
    if (tree->split_wim && !backend::command(platform.tools(), "wimlib-imagex", {"--version"}))
        return fail(platform.missing_splitter_text());
    // Before the erase, as the export: a boot.wim without it leaves the disk as it was.
    std::optional<PrivateFolder> boot_files;
    if (options.boot_manager_2023) {
        auto folder = take_boot_manager_2023(platform, mount_dir);
        if (!folder) return fail(std::move(folder.error()));
        boot_files.emplace(std::move(*folder));
    }
    // Before the erase: a failed export leaves the disk as it was.
    std::optional<PrivateFolder> exported;
    const std::optional<fs::path>& esd = tree->split_wim;
    if (tree->split_needs_export && esd) {
        if (events.stop_requested()) return fail(backend::stopped_text);
        auto folder = export_esd(platform, mount_dir, *esd, events);
        if (!folder) return fail(std::move(folder.error()));
        exported.emplace(std::move(*folder));
        // The parts hold the exported WIM, not the ESD: the room is checked again with its size.
        std::error_code error;
        const auto esd_size = fs::file_size(*esd, error);
        const auto wim_size = error ? 0 : fs::file_size(exported->wim(), error);
        if (error) return fail(backend::system_error_text(error.value()));
        if (saturating_add(tree->total_bytes - std::min(esd_size, tree->total_bytes) + wim_size,
                           space_margin) > target.size)
            return fail("目标磁盘空间不足");
        if (events.stop_requested()) return fail(backend::stopped_text);
    }
    if (auto unchanged = target_unchanged(platform, target); !unchanged) return unchanged;
    // The last moment at which a stop leaves the disk as it was.
    if (events.stop_requested()) return fail(backend::stopped_text);
    // A volume of the stick that the desktop mounted would make the erase fail as busy, or
    // outlive it on a stick whose file system is gone: it comes off first, as for a raw write.
    if (auto unmounted = platform.unmount_disk(target); !unmounted) return unmounted;

    events.send(backend::Status{"正在格式化磁盘并复制 Windows 安装文件……"});
    const auto volume = platform.erase_disk(target);
    if (!volume) return fail(volume.error());
    // A platform that mounted the volume privately must give it back on failure too, or the
    // half-filled stick stays mounted on a directory nobody knows of; that failure's text wins.
    VolumeExtras extras;
    if (exported) extras.exported_wim = exported->wim();
    if (boot_files) extras.boot_manager_2023 = boot_files->path();
    if (auto filled = fill_volume(platform, mount_dir, *volume, tree->split_wim, events, extras);
        !filled) {
        (void)platform.release_volume(*volume);
        return filled;
    }
    return platform.release_volume(*volume);
}

}  // namespace

// The sender is taken, not borrowed: the job's channel closes once create returns.
Outcome create(const backend::Platform& platform, const backend::ImageFile& image,
               const backend::Disk& target,
               backend::EventSender events,  // NOLINT(performance-unnecessary-value-param)
               const CreateOptions& options) {
    std::error_code error;
    const fs::path canonical = fs::canonical(image.path(), error);
    if (error) return fail(backend::system_error_text(error.value()));
    if (!platform.is_whole_disk_path(target.path)) return fail("无效设备路径");
    if (auto clear = platform.check_not_system_or_opened_image(target, image, canonical); !clear)
        return clear;

    // Held until everything below is undone (the guard and the volume are released first), so
    // that the desktop sees the stick again only once the job has let go of it.
    const auto lock = platform.lock_disk(target);
    if (!lock) return fail(lock.error());
    platform.clear_leftovers(image);

    const auto mount_dir = make_mount_directory(backend::temporary_directory());
    if (!mount_dir) return fail(mount_dir.error());
    Mount mount(platform, *mount_dir);
    auto built = build_from_mount(platform, image, canonical, target, events, mount, options);
    // "Done" only once nothing of the image is left mounted or attached; an earlier failure's
    // text wins.
    auto released = mount.release();
    if (built && !released) return released;
    return built;
}

}  // namespace vessik::windows_media
