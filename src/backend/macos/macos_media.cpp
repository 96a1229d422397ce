// Installer-media operations of the macOS platform: which physical disks hold the running
// system and the image (through diskutil, following an APFS container to its physical
// stores), attach and detach of the ISO with hdiutil, and the erase of the target.
#include <sys/stat.h>

#include <optional>

#include "backend/macos/macos_platform.hpp"
#include "backend/macos/volume_device.hpp"
#include "backend/tools/plist_json.hpp"
#include "backend/tools/process.hpp"
#include "backend/util/system_error.hpp"
#include "backend/util/utf8.hpp"

namespace vessik::backend::macos {
namespace {

using nlohmann::json;

constexpr const char* on_target = "目标磁盘包含系统或镜像文件。";
constexpr const char* replaced_image = "挂载 ISO 失败: 镜像文件已被替换";

std::optional<std::string> string_member(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// `diskutil info -plist <what>` as JSON.
Result<json> MacosPlatform::disk_info(const std::string& what) const {
    const auto plist = command(tools_, "diskutil", {"info", "-plist", what});
    if (!plist) return fail(plist.error());
    return plist_json(tools_, *plist);
}

// The physical stores of APFS container `container` must all lie off the target.
Outcome MacosPlatform::check_apfs_stores(const std::string& container,
                                         const std::string& target_name) const {
    const auto plist = command(tools_, "diskutil", {"apfs", "list", "-plist"});
    if (!plist) return fail(plist.error());
    const auto list = plist_json(tools_, *plist);
    if (!list) return fail(list.error());

    const json* found = nullptr;
    if (list->is_object()) {
        const auto containers = list->find("Containers");
        if (containers != list->end() && containers->is_array())
            for (const auto& element : *containers)
                if (string_member(element, "ContainerReference") == container) {
                    found = &element;
                    break;
                }
    }
    if (!found) return fail("无法确定 APFS 容器的物理磁盘");

    const auto stores = found->find("PhysicalStores");
    if (stores == found->end() || !stores->is_array() || stores->empty())
        return fail("无法确定 APFS 物理磁盘");
    for (const auto& store : *stores) {
        const auto id = string_member(store, "DeviceIdentifier");
        if (!id) return fail("无法确定 APFS 物理磁盘");
        const auto info = disk_info(*id);
        if (!info) return fail(info.error());
        const auto whole = string_member(*info, "ParentWholeDisk");
        if (!whole) return fail("无法确定 APFS 物理磁盘");
        if (*whole == target_name) return fail(on_target);
    }
    return {};
}

// The physical disk that holds `path` must not be the target.
Outcome MacosPlatform::check_path(const std::string& path, const std::string& target_name) const {
    if (utf8_fault(path)) return fail("路径不是 UTF-8");
    const auto info = disk_info(path);
    if (!info) return fail(info.error());
    auto whole = string_member(*info, "ParentWholeDisk");
    if (!whole) whole = string_member(*info, "DeviceIdentifier");
    if (!whole) return fail("无法确定系统或镜像所在磁盘");
    if (*whole == target_name) return fail(on_target);

    const auto whole_info = disk_info(*whole);
    if (!whole_info) return fail(whole_info.error());
    if (string_member(*whole_info, "VirtualOrPhysical") == "Physical") return {};
    return check_apfs_stores(*whole, target_name);
}

bool MacosPlatform::is_whole_disk_path(std::string_view path) const {
    constexpr std::string_view prefix = "/dev/disk";
    if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
    for (char c : path.substr(prefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

Outcome MacosPlatform::check_not_system_or_image(const Disk& target,
                                                 const std::filesystem::path& image) const {
    // The device path without "/dev/"; the caller has checked its form.
    const std::string target_name = target.path.substr(std::string_view("/dev/").size());
    if (auto system = check_path("/", target_name); !system) return system;
    return check_path(image.string(), target_name);
}

// diskutil takes a device, a disk identifier or a mount point, not a file inside a volume: the
// image's volume is found from the open file itself (the device its file system was mounted
// from), so a path swapped since the open cannot point the check elsewhere. An image on a
// network volume lies on no local disk, so it cannot lie on the target.
Outcome MacosPlatform::check_not_system_or_opened_image(const Disk& target, const ImageFile& image,
                                                        const std::filesystem::path& path) const {
    const std::string target_name = target.path.substr(std::string_view("/dev/").size());
    if (auto system = check_path("/", target_name); !system) return system;
    if (utf8_fault(path.native())) return fail("路径不是 UTF-8");
    const auto device = volume_device_of(image.fd());
    if (!device) return fail(device.error());
    if (!device->starts_with("/dev/")) return {};
    return check_path(*device, target_name);
}

// hdiutil takes only a name, so the name is checked once more after the attach: it must still
// lead to the file that was opened and checked, or the volume may be another image's.
Result<UniqueFd> MacosPlatform::attach_image(const ImageFile& image,
                                             const std::filesystem::path& path,
                                             const std::filesystem::path& dir) const {
    const auto run =
        run_tool(tools_, "hdiutil",
                 {"attach", "-readonly", "-nobrowse", "-mountpoint", dir.string(), path.string()});
    if (!run) return fail("无法挂载 ISO: " + system_error_text(run.error()));
    if (!run->succeeded()) return fail("挂载 ISO 失败: " + lossy_utf8(run->err));
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) return fail("挂载 ISO 失败: " + last_system_error());
    if (named.st_dev != image.device() || named.st_ino != image.inode())
        return fail(replaced_image);
    return UniqueFd();  // hdiutil keeps the image attached by itself
}

// hdiutil's outcome is not looked at: a failed detach leaves the directory mounted, which the
// guard's rmdir then leaves in place.
Outcome MacosPlatform::detach_image(const std::filesystem::path& dir, int /*attachment*/) const {
    (void)run_tool(tools_, "hdiutil", {"detach", dir.string()});
    return {};
}

Result<std::filesystem::path> MacosPlatform::erase_disk(const Disk& target) const {
    const auto erased =
        command(tools_, "diskutil", {"eraseDisk", "MS-DOS", "WINSETUP", "GPT", target.path});
    if (!erased) return fail(erased.error());
    const auto info = disk_info(target.path + "s2");
    if (!info) return fail(info.error());
    const auto mount_point = string_member(*info, "MountPoint");
    if (!mount_point || mount_point->empty()) return fail("无法找到目标分区挂载点");
    return std::filesystem::path(*mount_point);
}

}  // namespace vessik::backend::macos
