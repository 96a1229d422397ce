// boot_check/: what will boot, read as the user, writing nothing.
//
// The medium as the firmware will see it once written: where its EFI loaders are and what
// makes it bootable at all. Read from the opened image without mounting anything; a compressed
// image is decoded only as far as the structures asked for lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/util/result.hpp"
#include "backend/write/image_file.hpp"

namespace vessik::boot_check {

// How the stick will be made from the image: written as it is, or built as a Windows installer.
enum class Mode { raw, windows };

// One EFI loader found on the medium. `path` uses '/' separators: its path in the ISO, or, for
// a loader inside an El Torito EFI image or an EFI system partition, its path inside that FAT
// file system (e.g. "EFI/BOOT/BOOTX64.EFI").
struct LoaderFile {
    std::string path;
    std::vector<std::byte> bytes;
};

// What makes the medium bootable, as far as its first structures tell.
struct MediumFacts {
    bool mbr_boot_signature = false;  // 0x55AA at byte 510 of the first sector
    bool gpt = false;                 // a valid GPT header at LBA 1
    bool iso9660 = false;             // a primary volume descriptor at 32 KiB
    bool el_torito_efi = false;       // an El Torito boot catalogue with an EFI (0xEF) entry
    bool windows_installer = false;   // sources/install.wim|esd|swm or bootmgr in the ISO
    std::uint64_t bytes_read = 0;     // of the file (or decoded, for a compressed image)
};

struct Medium {
    MediumFacts facts;
    std::vector<LoaderFile> loaders;
};

// Mode windows: efi/boot/boot*.efi and bootmgr.efi of the ISO (ISO9660/Joliet or UDF).
// Mode raw: the loaders in El Torito EFI images and in EFI system partitions of an MBR or GPT
// (FAT12/16/32), each under EFI/. A damaged structure fails with the finished text.
Result<Medium> read_medium(const backend::ImageFile& image, Mode mode);

// What mode raw's read_medium finds out about the medium, without reading its loaders.
Result<MediumFacts> read_medium_facts(const backend::ImageFile& image);

// A Windows installer ISO with neither an MBR boot signature nor a GPT: written as it is, no
// PC starts it from a stick, so mode raw refuses it with text_choose_windows_mode.
bool windows_iso_without_partitions(const MediumFacts& facts);
inline constexpr std::string_view text_choose_windows_mode =
    "这是 Windows 安装镜像，没有 MBR 或 GPT，原样写入的 U 盘无法启动：请选择“Windows 安装盘”方式";

}  // namespace vessik::boot_check
