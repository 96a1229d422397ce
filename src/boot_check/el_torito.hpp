// ISO9660's volume descriptors and El Torito's boot catalogue: whether the medium is an ISO,
// and where its EFI (platform 0xEF) boot images lie.
#pragma once

#include <vector>

#include "backend/util/result.hpp"
#include "boot_check/medium_bytes.hpp"
#include "boot_check/partition_table.hpp"

namespace vessik::boot_check {

struct IsoBoot {
    bool iso9660 = false;            // a primary volume descriptor at 32 KiB
    bool udf = false;                // a UDF volume recognition sequence (NSR02/NSR03)
    std::vector<Extent> efi_images;  // from the image's start to the medium's end at most
};

// A catalogue that is cut short or points past the medium's end fails with the damaged text.
Result<IsoBoot> read_iso_boot(MediumBytes& bytes);

}  // namespace vessik::boot_check
