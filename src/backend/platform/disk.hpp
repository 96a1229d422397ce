// One whole external disk of the inventory.
#pragma once

#include <cstdint>
#include <string>

namespace vessik::backend {

struct Disk {
    std::string path;  // the whole disk's node: /dev/disk4, /dev/sdb
    std::string name;  // what the platform calls it: the identifier (disk4) on macOS, vendor
                       // and model with the kernel name on Linux ("SanDisk Ultra (sdb)")
    std::uint64_t size = 0;
    bool mounted = false;

    bool operator==(const Disk&) const = default;
};

// Two records denote the same disk when path, name and size agree; `mounted` is not compared.
inline bool same_disk(const Disk& a, const Disk& b) {
    return a.path == b.path && a.name == b.name && a.size == b.size;
}

}  // namespace vessik::backend
