// The volume descriptor set from sector 16 (2048-byte sectors) up to its terminator, a bounded
// number of them; the El Torito boot record's catalogue with its validation entry's checksum,
// then the default entry and every section's entries, taking those of platform 0xEF. An entry
// records its image's length only in 512-byte units of a 16-bit count (often 0 or 1 for EFI
// images), so the image is given up to the medium's end and the FAT inside tells its own size.
#include "boot_check/el_torito.hpp"

#include <cstring>

namespace vessik::boot_check {
namespace {

constexpr std::uint64_t iso_sector = 2048;
constexpr int max_descriptors = 64;
constexpr std::size_t catalogue_bytes = 4 * iso_sector;  // 256 entries

}  // namespace

Result<IsoBoot> read_iso_boot(MediumBytes& bytes) {
    IsoBoot boot;
    std::optional<std::uint32_t> catalogue;
    std::vector<std::byte> d(iso_sector);
    for (int i = 0; i < max_descriptors; ++i) {
        auto n = bytes.read_at((16 + i) * iso_sector, d);
        if (!n) return fail(std::move(n.error()));
        if (*n < iso_sector) break;
        const char* id = reinterpret_cast<const char*>(d.data() + 1);
        if (std::memcmp(id, "NSR02", 5) == 0 || std::memcmp(id, "NSR03", 5) == 0) boot.udf = true;
        if (std::memcmp(id, "BEA01", 5) == 0 || std::memcmp(id, "TEA01", 5) == 0 ||
            std::memcmp(id, "NSR0", 4) == 0 || std::memcmp(id, "BOOT2", 5) == 0)
            continue;  // UDF's recognition sequence follows the ISO9660 descriptors
        if (std::memcmp(id, "CD001", 5) != 0) break;
        const std::uint8_t type = u8(d, 0);
        if (type == 1) boot.iso9660 = true;
        if (type == 0 &&
            std::memcmp(d.data() + 7, el_torito_system_id.data(), el_torito_system_id.size()) == 0)
            catalogue = le32(d, 0x47);
        if (type == 255 && !boot.iso9660) break;
    }
    if (!boot.iso9660 || !catalogue) return boot;

    const std::uint64_t at = *catalogue * iso_sector;
    std::vector<std::byte> c(catalogue_bytes);
    auto n = bytes.read_at(at, c);
    if (!n) return fail(std::move(n.error()));
    if (*n < 64) return fail(damaged_text("El Torito"));
    c.resize(*n - *n % 32);
    // The validation entry: header 1, key 55 AA, its 16-bit words summing to 0.
    std::uint16_t sum = 0;
    for (std::size_t k = 0; k < 32; k += 2) sum = static_cast<std::uint16_t>(sum + le16(c, k));
    if (u8(c, 0) != 1 || u8(c, 30) != 0x55 || u8(c, 31) != 0xAA || sum != 0)
        return fail(damaged_text("El Torito"));

    const auto size = bytes.size();
    auto take = [&](std::span<const std::byte> e, std::uint8_t platform) -> Outcome {
        if (platform != 0xEF || u8(e, 0) != 0x88) return {};
        const std::uint64_t start = std::uint64_t{le32(e, 8)} * iso_sector;
        if (size && start + 512 > *size) return fail(damaged_text("El Torito"));
        const std::uint64_t length = size ? *size - start : (std::uint64_t{1} << 32);
        boot.efi_images.push_back({start, length});
        return {};
    };
    if (auto t = take(std::span(c).subspan(32, 32), u8(c, 1)); !t)
        return fail(std::move(t.error()));
    // Sections: a header (0x90, or 0x91 for the last) and its entries, each possibly followed
    // by extension entries (0x44).
    std::size_t pos = 64;
    while (pos + 32 <= c.size()) {
        const std::uint8_t header = u8(c, pos);
        if (header != 0x90 && header != 0x91) break;
        const std::uint8_t platform = u8(c, pos + 1);
        std::size_t count = le16(c, pos + 2);
        pos += 32;
        while (count > 0 && pos + 32 <= c.size()) {
            if (auto t = take(std::span(c).subspan(pos, 32), platform); !t)
                return fail(std::move(t.error()));
            pos += 32;
            --count;
            while (pos + 32 <= c.size() && u8(c, pos) == 0x44) pos += 32;
        }
        if (header == 0x91) break;
    }
    return boot;
}

}  // namespace vessik::boot_check
