// The sysfs walk from a file to its disks. sysfs names each block device twice: under
// dev/block/MAJ:MIN as a link into devices/, where a partition is a directory inside its disk's
// and "slaves" lists the devices a device-mapper or md device is built on.
#include "backend/linux/linux_media_sysfs.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "backend/linux/linux_mount_table.hpp"
#include "backend/util/system_error.hpp"

namespace vessik::backend::linux_os {
namespace {

namespace fs = std::filesystem;

constexpr const char* unknown_disk = "无法确定系统或镜像所在磁盘";
// Stacks deeper than this are a loop in what sysfs shows, not a real arrangement of devices.
constexpr int max_depth = 16;

std::string read_first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

class Walk {
  public:
    Walk(const fs::path& sysfs, const fs::path& mountinfo) : sysfs_(sysfs), mountinfo_(mountinfo) {}

    // Adds the disks beneath the device numbered `dev`.
    Outcome device(dev_t dev, int depth) {
        if (depth > max_depth) return {};
        const auto link = sysfs_ / "dev" / "block" /
                          (std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
        std::error_code error;
        const auto dir = fs::canonical(link, error);
        if (error) return fail(unknown_disk);
        return device_dir(dir, depth);
    }

    // Adds the disks beneath the file system holding `path`.
    Outcome file(const fs::path& path, int depth) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return fail(last_system_error());
        if (fs::exists(sysfs_ / "dev" / "block" /
                       (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)))))
            return device(st.st_dev, depth);
        std::ifstream in(mountinfo_);
        std::stringstream text;
        text << in.rdbuf();
        const auto source = mount_source(text.str(), st.st_dev);
        struct stat source_st {};
        if (source && ::stat(source->c_str(), &source_st) == 0 && S_ISBLK(source_st.st_mode))
            return device(source_st.st_rdev, depth);
        if (major(st.st_dev) != 0) return fail(unknown_disk);
        return {};  // a file system on no disk
    }

    std::vector<std::string> names;

  private:
    Outcome device_dir(const fs::path& dir, int depth) {
        const fs::path disk = fs::exists(dir / "partition") ? dir.parent_path() : dir;
        const std::string name = disk.filename();
        if (std::ranges::find(names, name) != names.end()) return {};
        names.push_back(name);

        std::error_code error;
        for (const auto& entry : fs::directory_iterator(disk / "slaves", error)) {
            std::error_code ignored;
            const auto slave = fs::canonical(entry.path(), ignored);
            if (ignored) return fail(unknown_disk);
            if (auto done = device_dir(slave, depth + 1); !done) return done;
        }
        // A loop device rests on whatever holds its backing file. A backing file that is gone
        // leaves only the loop device itself to compare.
        const auto backing = read_first_line(disk / "loop" / "backing_file");
        if (!backing.empty() && fs::exists(backing)) return file(backing, depth + 1);
        return {};
    }

    fs::path sysfs_;
    fs::path mountinfo_;
};

// A sysfs attribute of the device, blanks around it trimmed; empty when it is missing or holds
// anything but printable ASCII.
std::string device_attribute(const fs::path& file) {
    std::string text = read_first_line(file);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    const auto start = std::ranges::find_if_not(text, blank);
    text.erase(text.begin(), start);
    if (!std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7e; })) return {};
    return text;
}

}  // namespace

std::string disk_label(const std::filesystem::path& sysfs, const std::string& name) {
    const auto device = sysfs / "block" / name / "device";
    std::string label = device_attribute(device / "vendor");
    if (const auto model = device_attribute(device / "model"); !model.empty())
        label += (label.empty() ? "" : " ") + model;
    return label.empty() ? name : label + " (" + name + ")";
}

bool is_whole_disk_name(const std::filesystem::path& sysfs, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != name.npos ||
        name.find('\0') != name.npos)
        return false;
    std::error_code error;
    return fs::exists(sysfs / "block" / std::string(name), error);
}

Result<std::vector<std::string>> disks_beneath(const std::filesystem::path& sysfs, dev_t dev) {
    Walk walk(sysfs, "/proc/thread-self/mountinfo");
    if (auto done = walk.device(dev, 0); !done) return fail(done.error());
    return std::move(walk.names);
}

std::optional<std::string> mount_source(std::string_view mountinfo, dev_t dev) {
    for (auto& mount : parse_mount_table(mountinfo))
        if (mount.device == dev) return std::move(mount.source);
    return std::nullopt;
}

Result<std::vector<std::string>> disks_holding(const std::filesystem::path& path,
                                               const std::filesystem::path& sysfs,
                                               const std::filesystem::path& mountinfo) {
    Walk walk(sysfs, mountinfo);
    if (auto done = walk.file(path, 0); !done) return fail(done.error());
    return std::move(walk.names);
}

Result<std::vector<std::string>> system_disks(const std::filesystem::path& root,
                                              const std::filesystem::path& swaps,
                                              const std::filesystem::path& sysfs,
                                              const std::filesystem::path& mountinfo) {
    Walk walk(sysfs, mountinfo);
    if (auto done = walk.file(root, 0); !done) return fail(done.error());
    std::ifstream table(swaps);
    std::string line;
    std::getline(table, line);  // the column headings
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name;
        if (!(fields >> name)) continue;
        const std::string area = unescape_octal(name);
        struct stat st {};
        if (::stat(area.c_str(), &st) != 0) return fail(unknown_disk);
        auto done = S_ISBLK(st.st_mode) ? walk.device(st.st_rdev, 0) : walk.file(area, 0);
        if (!done) return fail(done.error());
    }
    return std::move(walk.names);
}

}  // namespace vessik::backend::linux_os
