// Reading the inventory out of any JSON document: it never crashes, fails only on a document
// without an "AllDisksAndPartitions" array, and lists each usable element, in order, with
// `path` = "/dev/" + `name` and `mounted` false.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/macos/diskutil_inventory.hpp"

using nlohmann::json;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const json list = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (list.is_discarded()) return 0;

    const auto disks = vessik::backend::macos::disks_from_diskutil_list(list);
    const bool readable = list.is_object() && list.contains("AllDisksAndPartitions") &&
                          list["AllDisksAndPartitions"].is_array();
    check(disks.has_value() == readable);
    if (!disks) {
        check(disks.error() == "无法读取磁盘列表");
        return 0;
    }
    const auto& elements = list["AllDisksAndPartitions"];
    std::size_t next = 0;  // the elements are consumed in order, each at most once
    for (const auto& disk : *disks) {
        check(disk.path == "/dev/" + disk.name);
        check(!disk.mounted);
        while (next < elements.size()) {
            const auto& element = elements[next++];
            if (element.is_object() && element.value("DeviceIdentifier", json()) == disk.name &&
                element.value("Size", json()).is_number_unsigned() &&
                element["Size"].get<std::uint64_t>() == disk.size)
                break;
            check(next < elements.size());
        }
    }
    return 0;
}
