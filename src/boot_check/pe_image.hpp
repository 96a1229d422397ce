// What an EFI loader's PE image says about itself: its machine, its sections, the SBAT entries
// shim judges it by, a Windows boot manager's security version, and where its signatures are.
// The bytes come from a medium the user picked and are treated as hostile: every offset and
// length is checked against the buffer before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backend/util/result.hpp"

namespace vessik::boot_check {

struct PeSection {
    std::string name;  // up to 8 bytes, NULs dropped
    std::uint32_t virtual_address = 0;
    std::uint32_t virtual_size = 0;
    std::uint32_t raw_offset = 0;  // PointerToRawData
    std::uint32_t raw_size = 0;    // SizeOfRawData
};

// A boot manager's security version: the firmware's floor is compared major first.
struct SecurityVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    auto operator<=>(const SecurityVersion&) const = default;
    std::string text() const;  // "major.minor"
};

struct PeImage {
    std::uint16_t machine = 0;
    std::string arch;  // x64, ia32, aa64, arm, riscv64, unknown
    std::vector<PeSection> sections;
    std::uint64_t size_of_headers = 0;
    std::uint64_t checksum_offset = 0;           // file offset of the optional header's CheckSum
    std::uint64_t certificate_entry_offset = 0;  // file offset of data directory 4, or 0: none
    std::uint64_t certificate_table_offset = 0;  // the table itself (a file offset); 0: none
    std::uint64_t certificate_table_size = 0;
    std::vector<std::pair<std::string, std::string>> sbat;  // [component, generation]
    std::optional<SecurityVersion> svn;
};

// The architecture name of a PE machine field.
std::string arch_of_machine(std::uint16_t machine);

// Parses the headers, the section table, the .sbat section and the resource tree. A structure
// that does not fit in `bytes` fails with a short English description (the caller words it).
Result<PeImage> parse_pe(std::span<const std::byte> bytes);

// The Authenticode SHA-256 of the image as signtool and osslsigncode compute it: the headers
// without the checksum and the certificate directory entry, the sections in file order, then
// whatever lies after them up to the certificate table.
std::vector<std::uint8_t> authenticode_sha256(std::span<const std::byte> bytes, const PeImage& pe);

// The PKCS#7 signed data of every WIN_CERTIFICATE entry of type PKCS_SIGNED_DATA, in order
// (entries start on 8-byte boundaries). Malformed entries end the walk.
std::vector<std::span<const std::byte>> pe_signatures(std::span<const std::byte> bytes,
                                                      const PeImage& pe);

// The .sbat section's CSV text as [component, generation] pairs: one line each, the first two
// fields; blank lines and a trailing NUL padding ignored.
std::vector<std::pair<std::string, std::string>> parse_sbat(std::string_view text);

}  // namespace vessik::boot_check
