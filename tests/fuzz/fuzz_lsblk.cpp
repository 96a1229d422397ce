// Reading the Linux inventory out of any JSON document, as `lsblk --json --bytes` might print
// it: the reader decides which disks may be erased, so besides never crashing it must fail only
// on a document without a "blockdevices" array, and list only top-level whole disks of the
// document, in its order, each at most once, never a system disk, never a read-only or empty one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/linux/linux_inventory.hpp"

using nlohmann::json;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Some names are SD cards, some not, decided by the name alone so that a finding replays.
bool probe(const std::string& name) {
    return !name.empty() && name.back() % 2 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const json list = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (list.is_discarded()) return 0;
    const std::vector<std::string> system{"sda", "nvme0n1"};

    const auto disks = vessik::backend::linux_os::disks_from_lsblk(list, probe, system);
    const bool readable = list.is_object() && list.contains("blockdevices") &&
                          list["blockdevices"].is_array();
    check(disks.has_value() == readable);
    if (!disks) {
        check(disks.error() == "无法读取磁盘列表");
        return 0;
    }
    const auto& devices = list["blockdevices"];
    std::size_t next = 0;  // the devices are consumed in order, each at most once
    for (const auto& disk : *disks) {
        check(disk.path == "/dev/" + disk.name);
        check(!disk.mounted);
        check(disk.size > 0);
        check(disk.name != "sda" && disk.name != "nvme0n1");
        bool found = false;
        while (!found && next < devices.size()) {
            const auto& device = devices[next++];
            found = device.is_object() && device.value("name", json()) == disk.name &&
                    device.value("type", json()) == "disk" &&
                    device.value("ro", json()) != json(true);
        }
        check(found);
    }
    return 0;
}
