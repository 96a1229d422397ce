// mountinfo lines read: ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER.
#include "backend/linux/linux_mount_table.hpp"

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace vessik::backend::linux_os {
namespace {

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// The mount's distance from the root of the table; a parent chain that loops or leaves the
// table ends the count.
std::size_t depth(const std::map<int, int>& parents, int id) {
    // A mount whose parent is not in the table counts 1, its child 2, and an unknown id 0. In a
    // loop of two mounts the bound stops the count at 3.
    std::size_t steps = 0;
    for (auto it = parents.find(id); it != parents.end() && steps <= parents.size();
         it = parents.find(it->second))
        ++steps;
    return steps;
}

}  // namespace

bool mounted_from(const Mount& mount, const std::vector<dev_t>& devices) {
    return std::ranges::find(devices, mount.device) != devices.end();
}

std::string unescape_octal(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash without three octal digits after it is kept as it stands. "\040" gives 0 *
        // 64 + 4 * 8 + 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0'));
            // With the loop's own step this passes all four characters, so a decoded backslash
            // never starts another escape.
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

std::vector<Mount> parse_mount_table(std::string_view mountinfo) {
    std::vector<Mount> table;
    std::istringstream lines{std::string(mountinfo)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Mount mount;
        std::string numbers, root, point, options;
        // Splitting at blanks works only while the paths are still escaped, so they are decoded
        // after the split.
        if (!(fields >> mount.id >> mount.parent >> numbers >> root >> point >> options)) continue;
        unsigned major_number = 0, minor_number = 0;
        char colon = 0;
        std::istringstream device(numbers);
        if (!(device >> major_number >> colon >> minor_number) || colon != ':') continue;
        std::string field;
        while (fields >> field && field != "-") {
            // Optional fields; a malformed number leaves the tag at 0, sharing with nothing.
            const auto tag = [&](std::string_view prefix, int& value) {
                if (!field.starts_with(prefix)) return;
                const char* end = field.data() + field.size();
                // from_chars has already stored 12 when it stops at the x of "12x", hence the
                // reset to 0.
                if (std::from_chars(field.data() + prefix.size(), end, value).ptr != end) value = 0;
            };
            tag("shared:", mount.shared);
            tag("master:", mount.master);
        }
        std::string type, source;
        // The loop above also ends when the line runs out; only a field that is "-" shows that the
        // separator was found.
        if (field != "-" || !(fields >> type >> source)) continue;
        mount.device = makedev(major_number, minor_number);
        mount.type = type;
        mount.point = unescape_octal(point);
        mount.source = unescape_octal(source);
        table.push_back(std::move(mount));
    }
    return table;
}

std::string read_mount_table() {
    std::ifstream in("/proc/thread-self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<Mount> deepest_first(const std::vector<Mount>& table) {
    std::map<int, int> parents;
    for (const auto& mount : table) parents.emplace(mount.id, mount.parent);
    std::vector<std::pair<std::size_t, Mount>> found;
    for (const auto& mount : table) found.emplace_back(depth(parents, mount.id), mount);
    // Only the depths are compared; mounts of equal depth keep the table's order.
    std::ranges::stable_sort(found, std::ranges::greater{}, &std::pair<std::size_t, Mount>::first);
    std::vector<Mount> ordered;
    ordered.reserve(found.size());
    for (auto& [level, mount] : found) ordered.push_back(std::move(mount));
    return ordered;
}

std::vector<Mount> mounts_on(const std::vector<Mount>& table, const std::vector<dev_t>& devices) {
    std::vector<Mount> ordered;
    // Depths are counted on the whole table before the filter. Take a stick's mount A at depth 2,
    // a tmpfs on it at 3 and the stick's mount B on that at 4: filtered first, A and B would both
    // lose their parents, count 1 each, and A could come before B.
    for (auto& mount : deepest_first(table))
        if (mounted_from(mount, devices)) ordered.push_back(std::move(mount));
    return ordered;
}

}  // namespace vessik::backend::linux_os
