// The boot medium of real images made by the tools at test time: the loaders of EFI system
// partitions (GPT and MBR, FAT12/16/32), of a UEFI hybrid ISO's El Torito image and appended
// ESP, of Windows-like ISOs whatever side carries their names, and of compressed images,
// decoded only as far as needed; damaged structures each end cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "backend/write/image_file.hpp"
#include "boot_check/el_torito.hpp"
#include "boot_check/medium.hpp"
#include "support/boot_media.hpp"
#include "support/files.hpp"
#include "support/tool_env.hpp"

namespace vessik::testing {
namespace {

using boot_check::Medium;
using boot_check::Mode;

bool have(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

Result<Medium> read(const fs::path& image, Mode mode) {
    auto opened = backend::open_image(image.string());
    if (!opened) return fail(opened.error());
    return boot_check::read_medium(*opened, mode);
}

// path → content of every loader found.
std::multimap<std::string, std::string> loaders_of(const Medium& m) {
    std::multimap<std::string, std::string> out;
    for (const auto& l : m.loaders)
        out.emplace(l.path,
                    std::string(reinterpret_cast<const char*>(l.bytes.data()), l.bytes.size()));
    return out;
}

void patch(const fs::path& file, std::uint64_t offset, const std::string& bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

constexpr std::uint64_t iso_sector = 2048;

std::uint32_t le(const std::string& s, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int k = width - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(s[at + k]);
    return v;
}

std::string le_bytes(std::uint32_t v, int width) {
    std::string out;
    for (int k = 0; k < width; ++k) out += static_cast<char>(v >> (8 * k) & 0xFF);
    return out;
}

class BootMedium : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool :
             {"mkfs.fat", "mcopy", "mshowfat", "sfdisk", "xorriso", "genisoimage"})
            if (!have(tool)) GTEST_SKIP() << "needs " << tool;
        // Loaders of several clusters, so that chains and runs are followed.
        random_file(dir_ / "shim.efi", 70'001);
        write_file(dir_ / "grub.efi", random_bytes(9'000));
        write_file(dir_ / "grub.cfg", "set timeout=5\n");
    }

    std::vector<MediaFile> esp_files() const {
        return {{"EFI/BOOT/BOOTX64.EFI", dir_ / "shim.efi"},
                {"EFI/debian/grubx64.efi", dir_ / "grub.efi"},
                {"EFI/debian/grub.cfg", dir_ / "grub.cfg"},
                {"startup.efi", dir_ / "grub.efi"}};  // not under EFI/: no loader of ours
    }
    std::multimap<std::string, std::string> esp_loaders() const {
        return {{"EFI/BOOT/BOOTX64.EFI", read_all(dir_ / "shim.efi")},
                {"EFI/debian/grubx64.efi", read_all(dir_ / "grub.efi")}};
    }

    // A Windows-like tree: the loaders the stick will start from, one that stays on the ISO
    // only, the installation image (sparse) and the boot manager.
    fs::path windows_tree() const {
        const auto tree = dir_ / "win";
        fs::create_directories(tree / "efi" / "boot");
        fs::create_directories(tree / "efi" / "microsoft" / "boot");
        fs::create_directories(tree / "sources");
        fs::copy_file(dir_ / "shim.efi", tree / "efi" / "boot" / "bootx64.efi");
        fs::copy_file(dir_ / "grub.efi", tree / "bootmgr.efi");
        fs::copy_file(dir_ / "grub.efi", tree / "efi" / "microsoft" / "boot" / "memtest.efi");
        write_file(tree / "bootmgr", "boot manager\n");
        write_file(tree / "README.TXT", "This disc contains a UDF file system.\n");
        sparse_file(tree / "sources" / "install.wim", 20 * MiB);
        return tree;
    }

    ScratchDir dir_;
};

TEST_F(BootMedium, RawModeFindsTheLoadersOfEveryEfiSystemPartition) {
    const struct {
        const char* label;
        const char* table;  // "gpt", "dos" or "hybrid"
        int bits;
        bool gpt;
    } cases[] = {
        {"GPT, FAT32", "gpt", 32, true},       {"GPT, FAT16", "gpt", 16, true},
        {"GPT, FAT12", "gpt", 12, true},       {"MBR 0xEF, FAT16", "dos", 16, false},
        {"MBR 0xEF, FAT12", "dos", 12, false}, {"MBR 0xEF, FAT32", "dos", 32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto image = dir_ / (std::string(c.table) + std::to_string(c.bits) + ".img");
        disk_image(image, c.table, c.bits, 48 * MiB, esp_files());
        const auto medium = read(image, Mode::raw);
        ASSERT_TRUE(medium) << medium.error();
        EXPECT_TRUE(medium->facts.mbr_boot_signature);
        EXPECT_EQ(medium->facts.gpt, c.gpt);
        EXPECT_FALSE(medium->facts.iso9660);
        EXPECT_FALSE(medium->facts.windows_installer);
        EXPECT_EQ(loaders_of(*medium), esp_loaders());
        EXPECT_LT(medium->facts.bytes_read, 4 * MiB) << "only the structures and the loaders";
    }
}

TEST_F(BootMedium, HybridIsoHasItsLoadersInTheElToritoImageAndTheAppendedEsp) {
    fat_image(dir_ / "efi.img", 12, esp_files());
    hybrid_iso(dir_ / "live.iso", dir_ / "efi.img");
    for (const Mode mode : {Mode::raw, Mode::windows}) {
        const auto medium = read(dir_ / "live.iso", mode);
        ASSERT_TRUE(medium) << medium.error();
        EXPECT_TRUE(medium->facts.mbr_boot_signature);
        EXPECT_TRUE(medium->facts.iso9660);
        EXPECT_TRUE(medium->facts.el_torito_efi);
        EXPECT_FALSE(medium->facts.windows_installer);
        EXPECT_FALSE(boot_check::windows_iso_without_partitions(medium->facts));
        if (mode == Mode::windows) {
            EXPECT_TRUE(medium->loaders.empty()) << "no efi/boot/boot*.efi in its files";
            continue;
        }
        const auto once = esp_loaders();
        auto expected = once;
        expected.insert(once.begin(), once.end());  // once in each FAT
        EXPECT_EQ(loaders_of(*medium), expected);
    }
}

TEST_F(BootMedium, WindowsIsoLoadersWhicheverSideHoldsTheNames) {
    const auto tree = windows_tree();
    const std::map<std::string, std::string> expected = {
        {"bootmgr.efi", read_all(dir_ / "grub.efi")},
        {"efi/boot/bootx64.efi", read_all(dir_ / "shim.efi")}};
    const struct {
        const char* label;
        IsoNames names;
    } cases[] = {{"ISO9660 8.3 names", IsoNames::iso9660},
                 {"Joliet", IsoNames::joliet},
                 {"UDF only", IsoNames::udf_only}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto iso = dir_ / (std::string(c.label) + ".iso");
        windows_iso(iso, tree, c.names);
        const auto medium = read(iso, Mode::windows);
        ASSERT_TRUE(medium) << medium.error();
        std::map<std::string, std::string> found;
        for (const auto& [path, bytes] : loaders_of(*medium)) found.emplace(lower(path), bytes);
        EXPECT_EQ(found, expected);
        EXPECT_TRUE(medium->facts.windows_installer);
        EXPECT_LT(medium->facts.bytes_read, 2 * MiB) << "install.wim is never read";

        // Mode raw: the same ISO would be written as it is, and start nowhere.
        const auto raw = read(iso, Mode::raw);
        ASSERT_TRUE(raw) << raw.error();
        EXPECT_TRUE(raw->loaders.empty());
        EXPECT_TRUE(raw->facts.windows_installer);
        EXPECT_FALSE(raw->facts.mbr_boot_signature);
        EXPECT_FALSE(raw->facts.gpt);
        EXPECT_TRUE(boot_check::windows_iso_without_partitions(raw->facts));
    }
}

TEST_F(BootMedium, CompressedImageIsDecodedOnlyAsFarAsItsEsp) {
    // Each format with a GPT; an MBR image too, whose end must not be searched for a backup
    // GPT it cannot have.
    const struct {
        const char* table;
        const char* extension;
        std::string command;
    } cases[] = {{"gpt", "xz", "xz -0 -T1 -c"},
                 {"gpt", "gz", "gzip -1 -c"},
                 {"gpt", "zst", "zstd -q -1 -c"},
                 {"gpt", "bz2", "bzip2 -1 -c"},
                 {"dos", "xz", "xz -0 -T1 -c"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + c.extension);
        if (!have(c.command.substr(0, c.command.find(' ')))) continue;
        const auto image = dir_ / (std::string(c.table) + ".img");
        if (!fs::exists(image)) disk_image(image, c.table, 16, 48 * MiB, esp_files());
        const auto packed = dir_ / (image.filename().string() + "." + c.extension);
        run_ok("sh", {"-c", c.command + " \"$0\" > \"$1\"", image.string(), packed.string()});
        const auto medium = read(packed, Mode::raw);
        ASSERT_TRUE(medium) << medium.error();
        EXPECT_EQ(medium->facts.gpt, std::string(c.table) == "gpt");
        EXPECT_EQ(loaders_of(*medium), esp_loaders());
        EXPECT_LT(medium->facts.bytes_read, 24 * MiB) << "decoded past the ESP";
    }
}

// The damaged structures, each made from a good image by one change: what the firmware would
// meet, and whether the reading fails (with the damaged-structure text) or goes on without it.
TEST_F(BootMedium, DamagedStructuresFailOrAreLeftOutCleanly) {
    const auto gpt = dir_ / "gpt.img";
    disk_image(gpt, "gpt", 16, 48 * MiB, esp_files());
    const std::uint64_t size = fs::file_size(gpt);
    // The FAT16 of the ESP: its first FAT and the first cluster of BOOTX64.EFI.
    const std::string boot = read_prefix(gpt, esp_offset + 512).substr(esp_offset);
    const std::uint64_t fat = esp_offset + std::uint64_t{le(boot, 14, 2)} * le(boot, 11, 2);
    const std::string chain =
        run_ok("mshowfat",
               {"-i", gpt.string() + "@@" + std::to_string(esp_offset), "::/EFI/BOOT/BOOTX64.EFI"});
    const std::uint32_t first =
        static_cast<std::uint32_t>(std::stoul(chain.substr(chain.find('<') + 1)));

    fat_image(dir_ / "efi.img", 12, esp_files());
    const auto iso = dir_ / "live.iso";
    hybrid_iso(iso, dir_ / "efi.img");
    const std::string descriptor = read_prefix(iso, 18 * iso_sector).substr(17 * iso_sector);
    ASSERT_EQ(descriptor.substr(7, boot_check::el_torito_system_id.size()),
              boot_check::el_torito_system_id);
    const std::uint64_t catalogue = le(descriptor, 0x47, 4) * iso_sector;

    const struct {
        const char* label;
        fs::path base;
        std::function<void(const fs::path&)> damage;
        const char* error;  // nullptr: read, with `gpt` and `loaders` as given
        bool gpt;
        std::size_t loaders;
    } cases[] = {
        {"primary GPT header CRC wrong: the backup serves", gpt,
         [](const fs::path& p) { patch(p, 512 + 16, "\x01\x02\x03\x04"); }, nullptr, true, 2},
        {"both GPT headers' CRCs wrong: no GPT", gpt,
         [&](const fs::path& p) {
             patch(p, 512 + 16, "\x01\x02\x03\x04");
             patch(p, size - 512 + 16, "\x01\x02\x03\x04");
         },
         nullptr, false, 0},
        {"both entry arrays changed under their CRCs: no GPT", gpt,
         [&](const fs::path& p) {
             patch(p, 1024 + 56, "X");  // the first entry's name
             patch(p, size - std::uint64_t{33} * 512 + 56,
                   "X");  // its copy before the backup header
         },
         nullptr, false, 0},
        {"FAT chain loops back on itself", gpt,
         [&](const fs::path& p) { patch(p, fat + 2 * std::uint64_t{first}, le_bytes(first, 2)); },
         "镜像结构损坏（FAT）", false, 0},
        {"FAT chain leaves the volume", gpt,
         [&](const fs::path& p) { patch(p, fat + 2 * std::uint64_t{first}, le_bytes(0xFFF0, 2)); },
         "镜像结构损坏（FAT）", false, 0},
        {"FAT volume larger than its partition", gpt,
         [&](const fs::path& p) { patch(p, esp_offset + 19, le_bytes(0xFFFF, 2)); },
         "镜像结构损坏（FAT）", false, 0},
        {"image cut short inside its ESP", gpt,
         [](const fs::path& p) { fs::resize_file(p, esp_offset + 8192); }, "镜像结构损坏（FAT）",
         false, 0},
        {"El Torito image past the end", iso,
         [&](const fs::path& p) {
             const std::string c = read_prefix(p, catalogue + iso_sector).substr(catalogue);
             for (std::size_t at = 32; at + 32 <= c.size(); at += 32)
                 if (static_cast<unsigned char>(c[at]) == 0x88)
                     patch(p, catalogue + at + 8, le_bytes(0x00FFFFFF, 4));
         },
         "镜像结构损坏（El Torito）", false, 0},
        {"El Torito validation entry wrong", iso,
         [&](const fs::path& p) { patch(p, catalogue + 30, "\x55\x55"); },
         "镜像结构损坏（El Torito）", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto damaged = dir_ / "damaged";
        fs::copy_file(c.base, damaged, fs::copy_options::overwrite_existing);
        c.damage(damaged);
        const auto medium = read(damaged, Mode::raw);
        if (c.error) {
            EXPECT_EQ(medium, fail(c.error));
            continue;
        }
        ASSERT_TRUE(medium) << medium.error();
        EXPECT_EQ(medium->facts.gpt, c.gpt);
        EXPECT_EQ(medium->loaders.size(), c.loaders);
    }
}

// An ISO's file trees damaged. The UDF side: an anchor that is not one leaves the ISO9660 side
// to be read (here it shows only a README, so no loader); a partition that starts past the end
// fails. The ISO9660 side: a root directory recorded as 4 GiB long fails before anything of
// that size is read or allocated.
TEST_F(BootMedium, DamagedIsoTreesFallBackOrFail) {
    const auto tree = windows_tree();
    const auto udf = dir_ / "udf.iso";
    windows_iso(udf, tree, IsoNames::udf_only);
    const auto joliet = dir_ / "joliet.iso";
    windows_iso(joliet, tree, IsoNames::joliet);
    // The partition descriptor (tag 5) of the main sequence the anchor at sector 256 points to.
    const std::string head = read_prefix(udf, 512 * iso_sector);
    ASSERT_EQ(le(head, 256 * iso_sector, 2), 2u) << "no UDF anchor at sector 256";
    const std::uint32_t sequence = le(head, 256 * iso_sector + 20, 4);
    std::uint64_t partition = 0;
    for (std::uint32_t s = sequence; s < sequence + 16 && !partition; ++s)
        if (le(head, s * iso_sector, 2) == 5) partition = s * iso_sector;
    ASSERT_NE(partition, 0u);

    const struct {
        const char* label;
        fs::path base;
        std::vector<std::pair<std::uint64_t, std::string>> patches;
        const char* error;  // nullptr: read, without loaders
    } cases[] = {
        {"UDF anchor's checksum wrong", udf, {{256 * iso_sector + 4, "\xAA"}}, nullptr},
        {"UDF partition starts past the end",
         udf,
         {{partition + 188, le_bytes(0x7FFFFF00, 4)}},
         "镜像结构损坏（UDF）"},
        {"ISO9660 and Joliet roots 4 GiB long",
         joliet,
         {{16 * iso_sector + 156 + 10, le_bytes(0xFFFFF800, 4)},
          {17 * iso_sector + 156 + 10, le_bytes(0xFFFFF800, 4)}},
         "镜像结构损坏（ISO9660）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto damaged = dir_ / "damaged.iso";
        fs::copy_file(c.base, damaged, fs::copy_options::overwrite_existing);
        for (const auto& [offset, bytes] : c.patches) patch(damaged, offset, bytes);
        const auto medium = read(damaged, Mode::windows);
        if (c.error) {
            EXPECT_EQ(medium, fail(c.error));
            continue;
        }
        ASSERT_TRUE(medium) << medium.error();
        EXPECT_TRUE(medium->loaders.empty());
    }
}

}  // namespace
}  // namespace vessik::testing
