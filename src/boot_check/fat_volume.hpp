// A small read-only FAT12/16/32 reader for EFI system partitions and El Torito EFI images: it
// lists the EFI loaders under EFI/ and reads them, without mounting anything.
#pragma once

#include <vector>

#include "backend/util/result.hpp"
#include "boot_check/medium.hpp"
#include "boot_check/medium_bytes.hpp"
#include "boot_check/partition_table.hpp"

namespace vessik::boot_check {

// Every *.EFI file under EFI/ (any case, up to a bounded depth) of the FAT file system that
// fills `extent` (its own size may be smaller, never larger), with its path inside that file
// system. A damaged volume (a cluster chain that loops or leaves the volume, a size past its
// extent) fails with the damaged-structure text; something that is no FAT at all gives none.
Result<std::vector<LoaderFile>> read_fat_loaders(MediumBytes& bytes, Extent extent);

// The most bytes a loader may have: far above any real EFI loader, so a hostile size cannot
// make a check take the machine's memory.
inline constexpr std::uint64_t max_loader_size = 64ull << 20;

}  // namespace vessik::boot_check
