// PE/COFF reading for EFI loaders: headers, sections, .sbat, the boot manager's security version
// resource and the Authenticode digest. Every read goes through `Reader`, which checks the
// offset and length against the buffer, so a damaged or hostile image fails instead of reading
// past its end.
#include "boot_check/pe_image.hpp"
#include "boot_check/text_lines.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vessik::boot_check {
namespace {

constexpr std::uint16_t pe32_magic = 0x10b;
constexpr std::uint16_t pe32plus_magic = 0x20b;
// Indexes into the data directories, whose entries are eight bytes each: a 32-bit address, then a
// 32-bit size. In a PE32+ image the certificate entry thus lies at 112 + 4 * 8 = 144 bytes into
// the optional header.
constexpr std::size_t resource_directory = 2;
constexpr std::size_t certificate_directory = 4;
constexpr std::uint16_t pkcs_signed_data = 0x0002;
// The resource the Windows boot manager carries its security version in: four bytes, the major
// version in the high word and the minor in the low word.
constexpr std::u16string_view svn_resource_name = u"BOOTMGRSECURITYVERSIONNUMBER";

// The integer reads return nothing when out of range, so callers can compare or test the result
// directly. span() does no check of its own and needs a successful fits() for the same range
// first.
class Reader {
  public:
    explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
    bool fits(std::uint64_t offset, std::uint64_t length) const {
        // Subtracting instead of adding keeps a huge length from wrapping: with 20 bytes, offset
        // 10 and length 2^64 - 1 would add up to 9 and seem to fit.
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    std::optional<std::uint16_t> u16(std::uint64_t offset) const {
        if (!fits(offset, 2)) return std::nullopt;
        return static_cast<std::uint16_t>(byte(offset) | byte(offset + 1) << 8);
    }
    std::optional<std::uint32_t> u32(std::uint64_t offset) const {
        if (!fits(offset, 4)) return std::nullopt;
        return static_cast<std::uint32_t>(byte(offset)) | byte(offset + 1) << 8 |
               byte(offset + 2) << 16 | static_cast<std::uint32_t>(byte(offset + 3)) << 24;
    }
    std::span<const std::byte> span(std::uint64_t offset, std::uint64_t length) const {
        return bytes_.subspan(offset, length);  // only after fits()
    }
    std::uint64_t size() const { return bytes_.size(); }

  private:
    std::uint32_t byte(std::uint64_t offset) const {
        return std::to_integer<std::uint32_t>(bytes_[offset]);
    }
    std::span<const std::byte> bytes_;
};

// The file offset of an image address, when a section (or the headers) holds `length` bytes
// there in the file.
std::optional<std::uint64_t> file_offset(const PeImage& pe, std::uint64_t rva,
                                         std::uint64_t length) {
    // The headers are mapped at the start of the image, so there an address equals its file
    // offset.
    if (rva + length <= pe.size_of_headers) return rva;
    for (const auto& s : pe.sections) {
        if (rva < s.virtual_address) continue;
        const std::uint64_t within = rva - s.virtual_address;
        // Only bytes stored in the file count, not the zero-filled rest of a section. For a
        // section at 0x2000 with 0x200 raw bytes at file offset 0x600, four bytes at 0x2010 give
        // 0x610, while four at 0x21fe do not fit.
        if (within <= s.raw_size && length <= s.raw_size - within) return s.raw_offset + within;
    }
    return std::nullopt;
}

// The boot manager's security version from the resource tree: type (any), then the named entry,
// then its first language. Three fixed levels, no recursion; each directory's entries are
// bounded by the buffer.
std::optional<SecurityVersion> find_svn(const Reader& r, const PeImage& pe, std::uint32_t rsrc_rva,
                                        std::uint32_t rsrc_size) {
    const auto base = file_offset(pe, rsrc_rva, 16);
    if (!base || rsrc_size < 16) return std::nullopt;
    struct Entry {
        std::uint32_t name;
        std::uint32_t target;
    };
    // Reads one directory, given by its offset from the start of the resource tree. Bytes 12 and
    // 14 count the named and the numbered entries, which follow at byte 16 as one list. A list
    // running past the buffer gives the entries read up to there.
    const auto entries = [&](std::uint32_t dir) {
        std::vector<Entry> out;
        const auto named = r.u16(*base + dir + 12);
        const auto ids = r.u16(*base + dir + 14);
        if (!named || !ids) return out;
        const std::uint32_t count = *named + *ids;
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto name = r.u32(*base + dir + 16 + 8ull * i);
            const auto target = r.u32(*base + dir + 16 + 8ull * i + 4);
            if (!name || !target) break;
            out.push_back({*name, *target});
        }
        return out;
    };
    // With the high bit set, the other 31 bits are the offset of a string in the tree: a 16-bit
    // count of units, then the units. The comparison is exact, case included. An entry with a
    // numeric id does not match.
    const auto name_is = [&](std::uint32_t name) {
        if (!(name & 0x80000000u)) return false;
        const std::uint64_t at = *base + (name & 0x7fffffffu);
        const auto length = r.u16(at);
        if (!length || *length != svn_resource_name.size()) return false;
        for (std::size_t i = 0; i < svn_resource_name.size(); ++i) {
            const auto c = r.u16(at + 2 + 2 * i);
            if (!c || *c != svn_resource_name[i]) return false;
        }
        return true;
    };
    // The same high bit in an entry's target tells a further directory from a data entry. The two
    // upper levels must have it set and the language level must have it clear.
    constexpr std::uint32_t subdirectory = 0x80000000u;
    for (const auto& type : entries(0)) {
        if (!(type.target & subdirectory)) continue;
        for (const auto& named : entries(type.target & ~subdirectory)) {
            if (!name_is(named.name) || !(named.target & subdirectory)) continue;
            for (const auto& language : entries(named.target & ~subdirectory)) {
                if (language.target & subdirectory) continue;
                // Offsets within the tree count from `base`, but a data entry holds an image
                // address, so it needs file_offset again. An entry that cannot be used passes the
                // search on to the next one.
                const auto data_rva = r.u32(*base + language.target);
                const auto data_size = r.u32(*base + language.target + 4);
                if (!data_rva || !data_size || *data_size < 4) continue;
                const auto at = file_offset(pe, *data_rva, 4);
                if (!at) continue;
                const auto value = r.u32(*at);
                if (!value) continue;
                // For example, the value 0x00070002 gives major 7 and minor 2.
                return SecurityVersion{static_cast<std::uint16_t>(*value >> 16),
                                       static_cast<std::uint16_t>(*value & 0xffff)};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// The numbers are not padded, so order versions by their fields: as text, "10.0" sorts before
// "9.0".
std::string SecurityVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor);
}

// An unlisted machine gives "unknown" instead of an error, so parse_pe still accepts the image.
// Three ARM machine values share one name.
std::string arch_of_machine(std::uint16_t machine) {
    switch (machine) {
        case 0x8664:
            return "x64";
        case 0x014c:
            return "ia32";
        case 0xaa64:
            return "aa64";
        case 0x01c0:
        case 0x01c2:
        case 0x01c4:
            return "arm";
        case 0x5064:
            return "riscv64";
        default:
            return "unknown";
    }
}

// Keeps the first two comma-separated fields of each line: "shim,4,UEFI shim" gives {"shim", "4"}.
// The generation stays text and is not checked to be a number. Lines without a comma, or with
// either field empty, are skipped.
std::vector<std::pair<std::string, std::string>> parse_sbat(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    // Section data may be padded with zero bytes; without this cut they would be parsed as part of
    // the text.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    while (!text.empty()) {
        // next_line has to take the line off `text`, since nothing else in the loop shortens it.
        const auto line = next_line(text);
        const auto comma = line.find(',');
        if (comma == std::string_view::npos || comma == 0) continue;
        auto rest = line.substr(comma + 1);
        const auto generation = rest.substr(0, rest.find(','));
        if (generation.empty()) continue;
        out.emplace_back(std::string(line.substr(0, comma)), std::string(generation));
    }
    return out;
}

// Checks each header before using the offsets it gives, and establishes the ranges that
// authenticode_sha256 and pe_signatures rely on. Those two must therefore get the same bytes that
// were parsed here.
Result<PeImage> parse_pe(std::span<const std::byte> bytes) {
    const Reader r(bytes);
    // An empty optional compares unequal to the number, so a buffer too short for the field fails
    // here as well.
    if (r.u16(0) != 0x5a4d) return fail("no MZ header");
    const auto pe_at = r.u32(0x3c);
    if (!pe_at || r.u32(*pe_at) != 0x00004550u) return fail("no PE signature");
    // Widened to 64 bits so that a header offset near 4 GiB does not wrap.
    const std::uint64_t coff = *pe_at + 4ull;
    const auto machine = r.u16(coff);
    const auto section_count = r.u16(coff + 2);
    const auto optional_size = r.u16(coff + 16);
    if (!machine || !section_count || !optional_size) return fail("truncated COFF header");
    const std::uint64_t opt = coff + 20;
    const auto magic = r.u16(opt);
    if (magic != pe32_magic && magic != pe32plus_magic) return fail("unknown optional header");
    const bool plus = magic == pe32plus_magic;
    // PE32+ has wider address and size fields, so its directories start 16 bytes later than those
    // of PE32.
    const std::uint64_t directories = opt + (plus ? 112 : 96);
    const auto directory_count = r.u32(opt + (plus ? 108 : 92));
    const auto headers_size = r.u32(opt + 60);
    if (!directory_count || !headers_size) return fail("truncated optional header");
    // At most 16 directories are counted, whatever the header claims. For PE32+ that takes 112 +
    // 16 * 8 = 240 bytes of optional header.
    if (directories + 8ull * std::min<std::uint32_t>(*directory_count, 16) > opt + *optional_size)
        return fail("data directories past the optional header");

    PeImage pe;
    pe.machine = *machine;
    pe.arch = arch_of_machine(*machine);
    pe.size_of_headers = *headers_size;
    pe.checksum_offset = opt + 64;
    // From here on the headers are known to lie within the buffer and to contain the checksum, so
    // the digest can hash them without further checks.
    if (!r.fits(0, pe.size_of_headers) || pe.checksum_offset + 4 > pe.size_of_headers)
        return fail("headers past the end of the file");

    const std::uint64_t table = opt + *optional_size;
    // Covers the whole table of 40-byte entries, so the direct indexing of `bytes` in the loop
    // stays in range and the value_or defaults are not reached.
    if (!r.fits(table, 40ull * *section_count)) return fail("section table past the end");
    for (std::uint16_t i = 0; i < *section_count; ++i) {
        const std::uint64_t at = table + 40ull * i;
        PeSection s;
        // A name that uses all eight bytes has no terminating zero.
        for (int c = 0; c < 8; ++c) {
            const auto ch = std::to_integer<char>(bytes[at + c]);
            if (ch == '\0') break;
            s.name.push_back(ch);
        }
        s.virtual_size = r.u32(at + 8).value_or(0);
        s.virtual_address = r.u32(at + 12).value_or(0);
        s.raw_size = r.u32(at + 16).value_or(0);
        s.raw_offset = r.u32(at + 20).value_or(0);
        // Guarantees that the stored range of each section can be read later, for .sbat and for
        // the digest. A section without raw data passes with any offset because nothing is read
        // from it.
        if (s.raw_size && !r.fits(s.raw_offset, s.raw_size))
            return fail("section " + s.name + " past the end of the file");
        pe.sections.push_back(std::move(s));
    }

    if (*directory_count > certificate_directory) {
        // Set even when the entry is empty, because the digest leaves out the entry itself whether
        // or not a certificate table follows.
        pe.certificate_entry_offset = directories + 8 * certificate_directory;
        if (pe.certificate_entry_offset + 8 > pe.size_of_headers)
            return fail("certificate directory entry outside the headers");
        // Unlike the other directories, this one holds a file offset, so it does not go through
        // file_offset. If either number is zero the table fields stay unset and the file counts as
        // unsigned.
        const auto offset = r.u32(pe.certificate_entry_offset).value_or(0);
        const auto size = r.u32(pe.certificate_entry_offset + 4).value_or(0);
        if (offset && size) {
            if (!r.fits(offset, size) || offset < pe.size_of_headers)
                return fail("certificate table outside the file");
            pe.certificate_table_offset = offset;
            pe.certificate_table_size = size;
        }
    }

    for (const auto& s : pe.sections) {
        if (s.name != ".sbat" || !s.raw_size) continue;
        // Raw data is usually padded to the file alignment, so the smaller size wins: virtual
        // 0x120 and raw 0x200 give 0x120 bytes. A virtual size of zero falls back to the raw size.
        const auto length = s.virtual_size ? std::min(s.virtual_size, s.raw_size) : s.raw_size;
        const auto data = r.span(s.raw_offset, length);
        pe.sbat = parse_sbat({reinterpret_cast<const char*>(data.data()), data.size()});
        break;
    }
    // Has to come after the section table is read, since find_svn maps addresses through
    // `pe.sections`. An image without the resource is still parsed successfully.
    if (*directory_count > resource_directory) {
        const auto rva = r.u32(directories + 8 * resource_directory).value_or(0);
        const auto size = r.u32(directories + 8 * resource_directory + 4).value_or(0);
        if (rva && size) pe.svn = find_svn(r, pe, rva, size);
    }
    return pe;
}

std::vector<std::uint8_t> authenticode_sha256(std::span<const std::byte> bytes, const PeImage& pe) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // Hashes the bytes from `from` up to but not including `to`; an empty or reversed range adds
    // nothing.
    const auto add = [&](std::uint64_t from, std::uint64_t to) {
        if (to > from) EVP_DigestUpdate(ctx.get(), bytes.data() + from, to - from);
    };
    // The headers, less the checksum and the certificate directory entry.
    add(0, pe.checksum_offset);
    // With the PE header at 0x80 in a PE32+ image, the checksum is at 0xd8 and the directory entry
    // at 0x128, so the hashed header ranges are 0 to 0xd8, 0xdc to 0x128, and 0x130 to the end of
    // the headers.
    if (pe.certificate_entry_offset) {
        add(pe.checksum_offset + 4, pe.certificate_entry_offset);
        add(pe.certificate_entry_offset + 8, pe.size_of_headers);
    } else {
        add(pe.checksum_offset + 4, pe.size_of_headers);
    }
    // The sections by their place in the file.
    std::vector<const PeSection*> sections;
    for (const auto& s : pe.sections)
        if (s.raw_size) sections.push_back(&s);
    // The digest depends on the order of hashing, and the section table need not follow the file
    // order. Sections with equal offsets keep their table order.
    std::ranges::stable_sort(sections, {}, &PeSection::raw_offset);
    std::uint64_t hashed_to = pe.size_of_headers;
    for (const auto* s : sections) {
        add(s->raw_offset, std::uint64_t{s->raw_offset} + s->raw_size);
        // Takes the maximum so that a section lying inside an earlier one does not move the mark
        // back and get bytes hashed again as trailing data.
        hashed_to = std::max<std::uint64_t>(hashed_to, std::uint64_t{s->raw_offset} + s->raw_size);
    }
    // What follows the sections, up to the certificate table.
    const std::uint64_t end =
        pe.certificate_table_offset ? pe.certificate_table_offset : bytes.size();
    add(hashed_to, end);
    std::vector<std::uint8_t> digest(32);
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    return digest;
}

// Returns views into `bytes`, which must outlive them. A malformed entry ends the walk, and the
// signatures found before it are still returned.
std::vector<std::span<const std::byte>> pe_signatures(std::span<const std::byte> bytes,
                                                      const PeImage& pe) {
    std::vector<std::span<const std::byte>> out;
    const Reader r(bytes);
    std::uint64_t at = pe.certificate_table_offset;
    const std::uint64_t end = pe.certificate_table_offset + pe.certificate_table_size;
    if (!at) return out;
    while (at + 8 <= end) {
        const auto length = r.u32(at);
        const auto type = r.u16(at + 6);
        // The length includes the entry's own eight-byte header. A smaller value would make the
        // subtraction below wrap, and a zero would keep the loop in place.
        if (!length || !type || *length < 8 || *length > end - at) break;
        if (*type == pkcs_signed_data) out.push_back(r.span(at + 8, *length - 8));
        // Entries start on 8-byte boundaries: a length of 1493 advances by 1496. Entries of
        // another type are stepped over in the same way.
        at += (std::uint64_t{*length} + 7) & ~std::uint64_t{7};
    }
    return out;
}

}  // namespace vessik::boot_check
