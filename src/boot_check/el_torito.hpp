// ISO9660's volume descriptors and El Torito's boot catalogue: whether the medium is an ISO,
// and where its EFI (platform 0xEF) boot images lie.
#pragma once

#include <string_view>
#include <vector>

#include "backend/util/result.hpp"
#include "boot_check/medium_bytes.hpp"
#include "boot_check/partition_table.hpp"

namespace vessik::boot_check {

// The boot system identifier of an El Torito boot record (bytes 7 to 29 of its volume
// descriptor): the format's own title in upper-case ASCII, spelt out byte by byte.
inline constexpr std::string_view el_torito_system_id =
    "\x45\x4c\x20\x54\x4f\x52\x49\x54\x4f\x20\x53\x50\x45\x43\x49\x46\x49\x43\x41\x54\x49\x4f\x4e";

struct IsoBoot {
    bool iso9660 = false;            // a primary volume descriptor at 32 KiB
    bool udf = false;                // a UDF volume recognition sequence (NSR02/NSR03)
    std::vector<Extent> efi_images;  // from the image's start to the medium's end at most
};

// A catalogue that is cut short or points past the medium's end fails with the damaged text.
Result<IsoBoot> read_iso_boot(MediumBytes& bytes);

}  // namespace vessik::boot_check
