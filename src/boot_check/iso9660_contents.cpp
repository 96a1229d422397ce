// The ISO9660 side of an ISO: the Joliet directory tree where the ISO has one, else the primary
// one (8.3 names, ";1" versions dropped). Read by hand, like the UDF side: a general archive
// reader takes a directory's recorded size (up to 4 GiB) at its word and allocates it before
// reading, which a hostile ISO turns into gigabytes; here every directory is bounded, and only
// the folders the lookup needs (efi, efi/boot, sources) are read.
#include <cstring>
#include <optional>
#include <string>

#include "boot_check/fat_volume.hpp"
#include "boot_check/iso_contents.hpp"
#include "boot_check/names.hpp"

namespace vessik::boot_check {
namespace {

// Record extents count sectors of this size; read_iso9660_contents skips descriptors that state
// another block size, so multiplying by it gives a byte offset.
constexpr std::uint64_t sector = 2048;
constexpr std::uint32_t max_directory_bytes = 4 << 20;
constexpr int max_descriptors = 64;

struct Record {
    std::string name;
    bool directory = false;
    std::uint32_t extent = 0;
    std::uint32_t length = 0;
};

// Turns one directory record into a Record. The name starts at byte 33 and its length is at byte
// 32, so directory() checks that the name fits before it calls this.
Record parse_record(std::span<const std::byte> r, bool joliet) {
    Record out;
    out.extent = le32(r, 2);
    out.length = le32(r, 10);
    out.directory = u8(r, 25) & 0x02;
    const std::size_t name_length = u8(r, 32);
    const auto id = r.subspan(33, name_length);
    if (joliet) {
        // Joliet names are big-endian 16-bit units; an odd last byte is ignored. Surrogates are
        // replaced one by one, so a pair becomes two U+FFFD.
        for (std::size_t k = 0; k + 1 < id.size(); k += 2) {
            std::uint32_t c = (std::uint32_t{u8(id, k)} << 8) | u8(id, k + 1);
            if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
            append_utf8(out.name, c);
        }
    } else {
        for (const auto b : id) out.name += static_cast<char>(std::to_integer<unsigned char>(b));
    }
    // The version has to go before the trailing dot can be seen: "BOOTMGR.;1" becomes "BOOTMGR."
    // and then "BOOTMGR", which marks_windows_installer can match.
    if (const auto version = out.name.find(';'); version != std::string::npos)
        out.name.erase(version);
    if (!out.directory && out.name.ends_with('.')) out.name.pop_back();
    return out;
}

class IsoTree {
  public:
    IsoTree(MediumBytes& bytes, bool joliet) : bytes_(bytes), joliet_(joliet) {}

    // Walks depth first and collects into `out`; the first failure ends the whole walk. Names keep
    // their case in the stored path, and only the comparisons fold it.
    Outcome visit(const Record& dir, const std::string& path, IsoContents& out, int depth) {
        auto children = directory(dir);
        if (!children) return fail(std::move(children.error()));
        for (const auto& child : *children) {
            const std::string child_path = path.empty() ? child.name : path + "/" + child.name;
            if (child.directory) {
                const std::string p = ascii_lower(child_path);
                // The path grows with each level, so a folder record that points back at its
                // parent cannot cause endless recursion.
                if (depth < 2 && (p == "efi" || p == "efi/boot" || p == "sources"))
                    if (auto v = visit(child, child_path, out, depth + 1); !v) return v;
                continue;
            }
            if (marks_windows_installer(child_path)) out.windows_installer = true;
            // The size is checked before read_exact allocates that many bytes. A larger loader is
            // left out without failing the walk.
            if (!is_windows_loader(child_path) || child.length > max_loader_size) continue;
            auto data =
                read_exact(bytes_, std::uint64_t{child.extent} * sector, child.length, "ISO9660");
            if (!data) return fail(std::move(data.error()));
            out.loaders.push_back({child_path, std::move(*data)});
        }
        return {};
    }

  private:
    // A folder's records, without "." and ".."; records never cross a sector's end.
    Result<std::vector<Record>> directory(const Record& dir) {
        // The recorded length is bounded here because read_exact allocates all of it up front.
        if (dir.length > max_directory_bytes) return fail(damaged_text("ISO9660"));
        auto data = read_exact(bytes_, std::uint64_t{dir.extent} * sector, dir.length, "ISO9660");
        if (!data) return fail(std::move(data.error()));
        const std::span<const std::byte> d(*data);
        std::vector<Record> out;
        for (std::size_t at = 0; at < d.size();) {
            const std::size_t length = u8(d, at);
            if (length == 0) {  // the rest of this sector is padding
                at = (at / sector + 1) * sector;
                continue;
            }
            // A record must hold its fixed part and its whole name, and must end in the sector it
            // starts in. At offset 2040 a 34-byte record would end at 2073, in the next sector,
            // and counts as damage.
            if (length < 34 || at + length > d.size() ||
                at / sector != (at + length - 1) / sector ||
                34 + std::size_t{u8(d, at + 32)} - 1 > length)
                return fail(damaged_text("ISO9660"));
            const auto r = d.subspan(at, length);
            const std::size_t name_length = u8(r, 32);
            // The folder itself and its parent are recorded with a one-byte name of 0 or 1.
            const bool self_or_parent = name_length == 1 && u8(r, 33) <= 1;
            if (!self_or_parent) {
                Record rec = parse_record(r, joliet_);
                // A slash inside a name would let a file in the root pass for one in efi/boot, so
                // such records are dropped, as are empty names.
                if (!rec.name.empty() && rec.name.find('/') == std::string::npos)
                    out.push_back(std::move(rec));
            }
            at += length;
        }
        return out;
    }

    MediumBytes& bytes_;
    bool joliet_;
};

}  // namespace

Result<IsoContents> read_iso9660_contents(MediumBytes& bytes) {
    std::optional<Record> primary, joliet;
    std::vector<std::byte> d(sector);
    // Descriptors start at sector 16, byte 32768. The loop ends at a terminator (type 255), a
    // short read or a missing "CD001", and the limit stops a list without a terminator.
    for (int i = 0; i < max_descriptors; ++i) {
        auto n = bytes.read_at((16 + i) * sector, d);
        if (!n) return fail(std::move(n.error()));
        if (*n < sector || std::memcmp(d.data() + 1, "CD001", 5) != 0) break;
        const std::uint8_t type = u8(d, 0);
        if (type == 255) break;
        if ((type != 1 && type != 2) || le16(d, 128) != sector) continue;
        // A type 2 descriptor is Joliet only with one of these three escape sequences; other
        // supplementary descriptors are skipped.
        const bool is_joliet = type == 2 && u8(d, 88) == '%' && u8(d, 89) == '/' &&
                               (u8(d, 90) == '@' || u8(d, 90) == 'C' || u8(d, 90) == 'E');
        if (type == 2 && !is_joliet) continue;
        const Record root = parse_record(std::span(d).subspan(156, 34), false);
        (is_joliet ? joliet : primary) = root;
    }
    IsoContents out;
    const auto root = joliet ? joliet : primary;
    // Without a usable descriptor the result is empty contents and no error.
    if (!root) return out;
    IsoTree tree(bytes, joliet.has_value());
    if (auto v = tree.visit(*root, "", out, 0); !v) return fail(std::move(v.error()));
    return out;
}

}  // namespace vessik::boot_check
