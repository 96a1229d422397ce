// The Secure Boot revocation data a check judges loaders by: Microsoft's DBX per architecture,
// the boot managers' minimum security versions, the five Microsoft CA certificates and shim's
// SBAT level. A copy ships with the program; a newer folder laid out the same way can be given.
#pragma once

#include <filesystem>

#include "backend/util/result.hpp"

namespace vessik::boot_check {

struct SecureBootData;  // defined by the loader analysis

// The copy built into the program.
Result<SecureBootData> builtin_secureboot_data();

// dbx/DBXUpdate-{amd64,x86,arm64,arm}.bin, dbx/dbx_info_msft_latest.json,
// certificates/*.der, sbat/SbatLevel_Variable.txt; a missing or malformed file fails naming it.
Result<SecureBootData> load_secureboot_data(const std::filesystem::path& folder);

}  // namespace vessik::boot_check
