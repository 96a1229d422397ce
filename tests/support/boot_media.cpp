// The images are made exactly as users' tools make them; nothing here writes a structure by
// hand, so a reader that passes these reads what the tools write.
#include "support/boot_media.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/files.hpp"
#include "support/tool_env.hpp"

namespace vessik::testing {
namespace {

// The mtools target of a FAT at `offset` bytes of `image`.
std::string mtools_image(const fs::path& image, std::uint64_t offset) {
    return offset == 0 ? image.string() : image.string() + "@@" + std::to_string(offset);
}

void fill_fat(const std::string& target, const std::vector<MediaFile>& files) {
    std::set<std::string> made;
    for (const auto& [inside, host] : files) {
        for (auto slash = inside.find('/'); slash != std::string::npos;
             slash = inside.find('/', slash + 1)) {
            const std::string folder = inside.substr(0, slash);
            if (made.insert(folder).second)
                run_ok("mmd", {"-D", "s", "-i", target, "::/" + folder});
        }
        run_ok("mcopy", {"-D", "o", "-i", target, host.string(), "::/" + inside});
    }
}

// The size of a FAT of `bits` that mkfs.fat makes of that type: enough clusters for FAT32
// (with one sector a cluster), few enough for FAT12.
std::uint64_t fat_size(int bits) {
    return bits == 12 ? 2 * MiB : bits == 16 ? 16 * MiB : 40 * MiB;
}

std::vector<std::string> mkfs_args(int bits) {
    std::vector<std::string> args = {"-F", std::to_string(bits)};
    if (bits == 32) args.insert(args.end(), {"-s", "1"});
    return args;
}

}  // namespace

void fat_image(const fs::path& path, int bits, const std::vector<MediaFile>& files) {
    sparse_file(path, fat_size(bits));
    auto args = mkfs_args(bits);
    args.push_back(path.string());
    run_ok("mkfs.fat", args);
    fill_fat(path.string(), files);
}

void disk_image(const fs::path& path, const std::string& label, int bits, std::uint64_t size,
                const std::vector<MediaFile>& files) {
    sparse_file(path, size);
    const std::uint64_t sectors = fat_size(bits) / 512;
    const fs::path script = path.string() + ".sfdisk";
    const std::string type = label == "gpt" ? "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" : "ef";
    write_file(script, "label: " + label + "\nstart=" + std::to_string(esp_offset / 512) +
                           ", size=" + std::to_string(sectors) + ", type=" + type + "\n");
    run_ok("sh", {"-c", "sfdisk -q \"$0\" < \"$1\"", path.string(), script.string()});
    fs::remove(script);
    auto args = mkfs_args(bits);
    args.insert(args.end(), {"--offset", std::to_string(esp_offset / 512), path.string(),
                             std::to_string(sectors / 2)});
    run_ok("mkfs.fat", args);
    fill_fat(mtools_image(path, esp_offset), files);
}

void hybrid_iso(const fs::path& path, const fs::path& esp) {
    const fs::path tree = path.string() + ".tree";
    fs::create_directories(tree / "boot");
    fs::copy_file(esp, tree / "boot" / "efi.img");
    write_file(tree / "README.txt", "a live system\n");
    run_ok("xorriso",
           {"-as", "mkisofs", "-quiet", "-o", path.string(), "-R", "-J", "-e", "boot/efi.img",
            "-no-emul-boot", "-append_partition", "2", "0xef", esp.string(), tree.string()});
    fs::remove_all(tree);
}

void windows_iso(const fs::path& path, const fs::path& tree, IsoNames names) {
    std::vector<std::string> args = {"-quiet", "-o", path.string()};
    if (names == IsoNames::joliet) args.push_back("-J");
    if (names == IsoNames::udf_only) {
        args.push_back("-udf");
        // Every name of the tree's top level hidden from the ISO9660 side, but one README.
        for (const auto& e : fs::directory_iterator(tree))
            if (e.path().filename() != "README.TXT")
                args.insert(args.end(), {"-hide", e.path().filename().string()});
    }
    args.push_back(tree.string());
    run_ok("genisoimage", args);
}

}  // namespace vessik::testing
