// The Secure Boot revocation data a check judges loaders by: Microsoft's DBX per architecture,
// the boot managers' minimum security versions, the five Microsoft CA certificates and shim's
// SBAT level. A copy ships with the program; a newer folder laid out the same way can be given.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/util/result.hpp"
#include "boot_check/pe_image.hpp"

namespace vessik::boot_check {

using Sha256 = std::array<std::uint8_t, 32>;

// One of the Microsoft CA certificates a firmware's db holds.
struct TrustedCertificate {
    std::string name;                 // its subject's common name
    std::vector<std::uint8_t> der;    // the certificate itself
    bool revoked_optionally = false;  // revoked by the optional 2024 DBX update (its thumbprint)
    int year = 0;                     // 2011 or 2023: which generation of Microsoft's CAs
};

// A minimum security version from the DBX data, for the application its GUID names.
struct SvnFloor {
    std::string guid;      // lower-case, as {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    std::string filename;  // bootmgfw.efi, cdboot.efi, wdsmgfw.efi
    SecurityVersion minimum;
};

struct SecureBootData {
    std::map<std::string, std::set<Sha256>> dbx;  // arch (x64, ia32, aa64, arm) -> digests
    std::vector<SvnFloor> svns;
    std::vector<TrustedCertificate> certificates;
    std::vector<std::pair<std::string, std::uint32_t>> sbat_level;  // component -> generation
    std::string sbat_level_date;                                    // "2025051000"

    // The Windows boot manager's floor (EFI_BOOTMGR_DBXSVN_GUID), if the data has one.
    std::optional<SecurityVersion> boot_manager_minimum() const;
};

// The copy built into the program.
Result<SecureBootData> builtin_secureboot_data();

// dbx/DBXUpdate-{amd64,x86,arm64,arm}.bin, dbx/dbx_info_msft_latest.json,
// certificates/*.der, sbat/SbatLevel_Variable.txt; a missing or malformed file fails naming it.
Result<SecureBootData> load_secureboot_data(const std::filesystem::path& folder);

// The parsers behind both, on a file's bytes; `name` is how the failure text calls the file.
Result<std::set<Sha256>> parse_dbx_update(std::string_view bytes, const std::string& name);
Result<std::vector<std::pair<std::string, std::uint32_t>>> parse_sbat_level(
    std::string_view text, const std::string& name, std::string* date = nullptr);

}  // namespace vessik::boot_check
