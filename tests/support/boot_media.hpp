// Boot media made by the real tools at test time: FAT file systems (mkfs.fat + mtools), disk
// images with an EFI system partition in a GPT or an MBR (sfdisk on a file), UEFI hybrid ISOs
// (xorriso) and Windows-like ISOs (genisoimage, with a UDF side where asked). All sparse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vessik::testing {

namespace fs = std::filesystem;

// A file to put in an image: its path there ('/' separators) and the host file with its bytes.
using MediaFile = std::pair<std::string, fs::path>;

// A FAT file system of `bits` (12, 16 or 32) filling a new file, holding `files`.
void fat_image(const fs::path& path, int bits, const std::vector<MediaFile>& files);

// The byte offset of the EFI system partition that disk_image puts in its images.
inline constexpr std::uint64_t esp_offset = 1 << 20;

// A disk image of `size` bytes with a partition table (`label` "gpt" or "dos") whose one
// partition, at esp_offset, is an EFI system partition holding a FAT of `bits` with `files`.
void disk_image(const fs::path& path, const std::string& label, int bits, std::uint64_t size,
                const std::vector<MediaFile>& files);

// A UEFI hybrid ISO: `esp` (a FAT image) as its El Torito EFI image and appended as MBR
// partition 2 of type 0xEF, as Linux distributions make theirs.
void hybrid_iso(const fs::path& path, const fs::path& esp);

// How a Windows-like ISO keeps its names: 8.3 ISO9660 only, with Joliet, or only in its UDF
// side (its ISO9660 side shows none of them, as Microsoft's ISOs do).
enum class IsoNames { iso9660, joliet, udf_only };

// An ISO of the folder `tree` (genisoimage).
void windows_iso(const fs::path& path, const fs::path& tree, IsoNames names);

}  // namespace vessik::testing
