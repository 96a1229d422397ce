// The partition tables a firmware reads from a stick: the MBR's four entries and the GPT
// (header and entries, both CRCs checked, the backup header where the primary is damaged).
#pragma once

#include <cstdint>
#include <vector>

#include "backend/util/result.hpp"
#include "boot_check/medium_bytes.hpp"

namespace vessik::boot_check {

// A run of bytes of the medium.
struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct PartitionTables {
    bool mbr_boot_signature = false;
    bool gpt = false;
    std::vector<Extent> efi_system_partitions;  // GPT type C12A7328-…, or MBR type 0xEF
};

// A damaged GPT counts as none (the firmware will not use it either); only a failed read fails.
Result<PartitionTables> read_partition_tables(MediumBytes& bytes);

}  // namespace vessik::boot_check
