// MBR and GPT, read as UEFI firmware reads them: the GPT at LBA 1 of 512- or 4096-byte sectors,
// its header's and its entry array's CRC32 checked, the backup header in the last sector where
// the primary fails and a protective MBR announces a GPT; without a valid GPT, the MBR's own
// entries. Every count and offset is bounded before it is used.
#include "boot_check/partition_table.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vessik::boot_check {
namespace {

constexpr std::array<std::uint8_t, 16> esp_type_guid = {
    0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr std::uint32_t max_entry_array = 1 << 20;

std::uint32_t crc32_of(std::span<const std::byte> b) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

// The partitions of a GPT whose header lies at `lba`, or nothing when it is not valid there.
Result<std::optional<std::vector<Extent>>> read_gpt(MediumBytes& bytes, std::uint64_t sector,
                                                    std::uint64_t lba) {
    std::vector<std::byte> header(sector);
    auto n = bytes.read_at(lba * sector, header);
    if (!n) return fail(std::move(n.error()));
    if (*n < sector || std::memcmp(header.data(), "EFI PART", 8) != 0) return std::nullopt;
    const std::uint32_t header_size = le32(header, 12);
    if (header_size < 92 || header_size > sector) return std::nullopt;
    const std::uint32_t stored_crc = le32(header, 16);
    std::vector<std::byte> zeroed(header.begin(), header.begin() + header_size);
    std::fill(zeroed.begin() + 16, zeroed.begin() + 20, std::byte{0});
    if (crc32_of(zeroed) != stored_crc || le64(header, 24) != lba) return std::nullopt;
    const std::uint64_t entries_lba = le64(header, 72);
    const std::uint32_t count = le32(header, 80);
    const std::uint32_t entry_size = le32(header, 84);
    if (entry_size < 128 || entry_size % 8 != 0 || count == 0 ||
        std::uint64_t{count} * entry_size > max_entry_array ||
        entries_lba > (std::uint64_t{1} << 48))
        return std::nullopt;
    std::vector<std::byte> entries(std::size_t{count} * entry_size);
    n = bytes.read_at(entries_lba * sector, entries);
    if (!n) return fail(std::move(n.error()));
    if (*n < entries.size() || crc32_of(entries) != le32(header, 88)) return std::nullopt;
    std::vector<Extent> esps;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::span<const std::byte> e(entries.data() + std::size_t{i} * entry_size,
                                           entry_size);
        if (std::memcmp(e.data(), esp_type_guid.data(), 16) != 0) continue;
        const std::uint64_t first = le64(e, 32);
        const std::uint64_t last = le64(e, 40);
        if (last < first || last >= (std::uint64_t{1} << 48)) continue;
        esps.push_back({first * sector, (last - first + 1) * sector});
    }
    return esps;
}

}  // namespace

Result<PartitionTables> read_partition_tables(MediumBytes& bytes) {
    PartitionTables tables;
    std::vector<std::byte> mbr(512);
    auto n = bytes.read_at(0, mbr);
    if (!n) return fail(std::move(n.error()));
    if (*n < 512) return tables;
    tables.mbr_boot_signature = u8(mbr, 510) == 0x55 && u8(mbr, 511) == 0xAA;
    bool protective = false;
    for (std::size_t at = 446; tables.mbr_boot_signature && at < 510; at += 16)
        protective = protective || u8(mbr, at + 4) == 0xEE;

    for (const std::uint64_t sector : {512u, 4096u}) {
        auto gpt = read_gpt(bytes, sector, 1);
        if (!gpt) return fail(std::move(gpt.error()));
        if (!*gpt && protective) {
            // The primary is damaged: the backup header sits in the medium's last sector. Only
            // where the MBR announces a GPT, so an image without one (whose end a compressed
            // image would have to be decoded to reach) is not searched to its end.
            const auto size = bytes.size();
            if (size && *size >= 3 * sector) {
                gpt = read_gpt(bytes, sector, *size / sector - 1);
                if (!gpt) return fail(std::move(gpt.error()));
            }
        }
        if (auto& found = *gpt; found) {
            tables.gpt = true;
            tables.efi_system_partitions = std::move(*found);
            return tables;
        }
    }
    if (!tables.mbr_boot_signature) return tables;
    for (int i = 0; i < 4; ++i) {
        const std::size_t at = 446 + 16 * static_cast<std::size_t>(i);
        if (u8(mbr, at + 4) != 0xEF) continue;
        const std::uint32_t start = le32(mbr, at + 8);
        const std::uint32_t count = le32(mbr, at + 12);
        if (start != 0 && count != 0)
            tables.efi_system_partitions.push_back({start * 512ull, count * 512ull});
    }
    return tables;
}

}  // namespace vessik::boot_check
