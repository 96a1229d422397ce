// Fixture pieces for the installer-media tests: Windows-like image trees built from real
// files (sparse where sizes must be large), property lists for the stand-in diskutil, a small
// tmpfs to fill up, and helpers to see what is mounted.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace vessik::testing {

namespace fs = std::filesystem;

#define VESSIK_NEED_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for bind and tmpfs mounts"

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A file of `size` bytes that occupies (almost) no space.
inline void sparse_file(const fs::path& path, std::uintmax_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The smallest tree that passes inspection, in the mixed letter case real images use, with
// an empty directory and a nested file. Its regular files hold `windows_tree_bytes` bytes.
inline void windows_tree(const fs::path& root) {
    write_file(root / "sources" / "boot.wim", "boot-wim");
    write_file(root / "sources" / "install.wim", "install-wim");
    write_file(root / "efi" / "boot" / "bootx64.efi", "loader");
    write_file(root / "setup.exe", "MZ");
    write_file(root / "support" / "logging" / "readme.txt", "nested");
    fs::create_directories(root / "boot" / "empty");
}
inline constexpr std::uint64_t windows_tree_bytes = 8 + 11 + 6 + 2 + 6;

// An XML property list holding one dict of string members.
inline std::string plist_dict(const nlohmann::json& members) {
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)";
    for (const auto& [key, value] : members.items())
        xml += "<key>" + key + "</key><string>" + value.get<std::string>() + "</string>";
    return xml + "</dict></plist>\n";
}

// `diskutil apfs list -plist`: containers given as {reference: [store identifiers]}.
inline std::string apfs_list_plist(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& containers) {
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>Containers</key><array>)";
    for (const auto& [reference, stores] : containers) {
        xml += "<dict><key>ContainerReference</key><string>" + reference + "</string>";
        xml += "<key>PhysicalStores</key><array>";
        for (const auto& store : stores)
            xml += "<dict><key>DeviceIdentifier</key><string>" + store + "</string></dict>";
        xml += "</array></dict>";
    }
    return xml + "</array></dict></plist>\n";
}

// Whether anything is mounted at `dir`, as the kernel's mount table says.
inline bool is_mount_point(const fs::path& dir) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == dir.string()) return true;
    }
    return false;
}

// A tmpfs of a few kilobytes at `dir`, unmounted again at the end of the test.
class SmallTmpfs {
  public:
    SmallTmpfs(fs::path dir, const std::string& size) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

  private:
    fs::path dir_;
    bool mounted_ = false;
};

// A new scratch directory for deep trees: on a memory file system where one is at hand, since
// creating and removing thousands of directories on a disk is slow.
inline fs::path deep_scratch() {
    std::string name =
        ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/vessik-deep-XXXXXX" : "/tmp/vessik-deep-XXXXXX";
    return ::mkdtemp(name.data());
}

// Removes a tree of any depth (the standard library's removal gives up on very deep ones).
inline void remove_tree(const fs::path& dir) {
    const std::string command = "rm -rf '" + dir.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Nests `depth` directories named "d" below `root` and puts a file "leaf" of `leaf_bytes`
// bytes at the bottom. Built level by level relative to the parent, since the full path of a
// deep level is longer than the system accepts.
inline void deep_tree(const fs::path& root, int depth, std::size_t leaf_bytes) {
    fs::create_directories(root);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < depth; ++level) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(fd);
    ASSERT_GE(leaf, 0);
    const std::string bytes(leaf_bytes, 'x');
    ASSERT_EQ(::write(leaf, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(leaf);
}

// A result as readable text for comparisons: "ok" or its error text.
template <class T>
std::string outcome_text(const std::expected<T, std::string>& result) {
    return result ? std::string("ok") : result.error();
}

// Runs `work` on a thread whose stack is as small as a worker thread's can be (512 KiB).
inline void on_small_stack(std::function<void()> work) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(::pthread_create(&thread, &attr, body, &work), 0);
    ::pthread_attr_destroy(&attr);
    ::pthread_join(thread, nullptr);
}

}  // namespace vessik::testing
