// lsblk prints one tree per disk: partitions are its children, and device-mapper or md devices
// built on a partition are that partition's children. A disk is judged by its whole tree, so a
// root file system on LVM or RAID still keeps its disks out of the list. The rule is a list of
// places a disk may be mounted, not of places it may not: a stick mounted where the system
// keeps its own files (/boot/firmware, /efi, /srv, a home folder) is the system's.
#include "backend/linux/linux_inventory.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace vessik::backend::linux_os {
namespace {

using nlohmann::json;

constexpr std::string_view unreadable = "无法读取磁盘列表";
constexpr std::array<std::string_view, 3> removable_media_places = {"/media/", "/run/media/",
                                                                    "/mnt/"};

// lsblk 2.33 and later print flags as booleans, older versions as "0" / "1".
std::optional<bool> flag(const json& node, const char* key) {
    const auto it = node.find(key);
    if (it == node.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        if (text == "1") return true;
        if (text == "0") return false;
    }
    return std::nullopt;
}

// The mount points of one node ("mountpoints" since lsblk 2.37, "mountpoint" before), or
// nothing when neither is readable.
std::optional<std::vector<std::string>> node_mount_points(const json& node) {
    std::vector<std::string> points;
    if (const auto it = node.find("mountpoints"); it != node.end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& point : *it) {
            if (point.is_string())
                points.push_back(point.get<std::string>());
            else if (!point.is_null())
                return std::nullopt;
        }
        return points;
    }
    if (const auto it = node.find("mountpoint"); it != node.end()) {
        if (it->is_string())
            points.push_back(it->get<std::string>());
        else if (!it->is_null())
            return std::nullopt;
        return points;
    }
    return std::nullopt;
}

// Appends the mount points of `node` and everything below it; false when any part of the tree
// is malformed.
bool collect_tree_mount_points(const json& node, std::vector<std::string>& points) {
    if (!node.is_object()) return false;
    const auto own = node_mount_points(node);
    if (!own) return false;
    points.insert(points.end(), own->begin(), own->end());
    const auto children = node.find("children");
    if (children == node.end()) return true;
    if (!children->is_array()) return false;
    return std::ranges::all_of(
        *children, [&](const json& child) { return collect_tree_mount_points(child, points); });
}

// A name that, appended to "/dev/", names a node directly in /dev.
bool plain_device_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

const std::string* text_field(const json& node, const char* key) {
    const auto it = node.find(key);
    return it != node.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<Disk> writable_disk(const json& node, const SdCardProbe& is_sd_card,
                                  const std::vector<std::string>& system_disks,
                                  const std::filesystem::path& temporary) {
    if (!node.is_object()) return std::nullopt;
    const auto* name = text_field(node, "name");
    const auto* type = text_field(node, "type");
    const auto size = node.find("size");
    const auto tran = node.find("tran");
    const auto hotplug = flag(node, "hotplug");
    const auto removable = flag(node, "rm");
    const auto read_only = flag(node, "ro");
    if (!name || !type || size == node.end() || !size->is_number_unsigned() || tran == node.end() ||
        !(tran->is_string() || tran->is_null()) || !hotplug || !removable || !read_only)
        return std::nullopt;
    if (*type != "disk" || *read_only || size->get<std::uint64_t>() == 0 ||
        !plain_device_name(*name))
        return std::nullopt;

    const std::string transport = tran->is_string() ? tran->get<std::string>() : "";
    const bool usb = transport == "usb" && (*hotplug || *removable);
    // An SD card is removable by nature, whatever the reader reports; soldered eMMC is not.
    const bool sd_card = (transport == "mmc" || transport.empty()) && name->starts_with("mmcblk") &&
                         is_sd_card(*name);
    if (!usb && !sd_card) return std::nullopt;
    if (std::ranges::find(system_disks, *name) != system_disks.end()) return std::nullopt;

    std::vector<std::string> points;  // swap shows as "[SWAP]", which is no such place
    if (!collect_tree_mount_points(node, points)) return std::nullopt;
    if (!std::ranges::all_of(points, [&](const std::string& point) {
            return is_removable_media_place(point) || is_private_volume_dir(point, temporary);
        }))
        return std::nullopt;
    return Disk{.path = "/dev/" + *name,
                .name = *name,
                .size = size->get<std::uint64_t>(),
                .mounted = false};
}

const json* block_devices(const json& list) {
    if (!list.is_object()) return nullptr;
    const auto it = list.find("blockdevices");
    return it != list.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

bool is_removable_media_place(std::string_view mount_point) {
    const auto place = std::ranges::find_if(removable_media_places, [&](std::string_view prefix) {
        return mount_point.starts_with(prefix);
    });
    if (place == removable_media_places.end()) return false;
    std::string_view rest = mount_point.substr(place->size());
    while (true) {
        const auto slash = rest.find('/');
        const auto component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == rest.npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

bool is_private_volume_dir(std::string_view mount_point, const std::filesystem::path& temporary) {
    constexpr std::string_view stem = "vessik-volume-";
    if (temporary.empty() || !temporary.is_absolute()) return false;
    const std::filesystem::path point(mount_point);
    const std::string name = point.filename().string();
    return point.is_absolute() && name.size() == stem.size() + 6 && name.starts_with(stem) &&
           name.find_first_of("/.") == std::string::npos &&
           point.parent_path().lexically_normal() ==
               (temporary / "").lexically_normal().parent_path();
}

Result<std::vector<Disk>> disks_from_lsblk(const json& list, const SdCardProbe& is_sd_card,
                                           const std::vector<std::string>& system_disks,
                                           const std::filesystem::path& temporary) {
    const auto* devices = block_devices(list);
    if (!devices) return fail(std::string(unreadable));
    std::vector<Disk> disks;
    for (const auto& node : *devices)
        if (auto disk = writable_disk(node, is_sd_card, system_disks, temporary))
            disks.push_back(std::move(*disk));
    return disks;
}

}  // namespace vessik::backend::linux_os
