// The inventory adds no filter of its own: which disks count as external and physical is
// diskutil's decision.
#include "backend/macos/diskutil_inventory.hpp"

namespace vessik::backend::macos {

Result<std::vector<Disk>> disks_from_diskutil_list(const nlohmann::json& list) {
    if (!list.is_object()) return fail("无法读取磁盘列表");
    const auto all = list.find("AllDisksAndPartitions");
    if (all == list.end() || !all->is_array()) return fail("无法读取磁盘列表");

    std::vector<Disk> disks;
    for (const auto& element : *all) {
        if (!element.is_object()) continue;
        const auto id = element.find("DeviceIdentifier");
        if (id == element.end() || !id->is_string()) continue;
        // Only a plain non-negative integer is a size: the reader keeps those as unsigned,
        // while negative numbers, fractions, exponents and values past 2^64-1 are not.
        const auto size = element.find("Size");
        if (size == element.end() || !size->is_number_unsigned()) continue;
        const auto& name = id->get_ref<const std::string&>();
        disks.push_back(Disk{"/dev/" + name, name, size->get<std::uint64_t>(), false});
    }
    return disks;
}

}  // namespace vessik::backend::macos
