// The UDF side of an ISO (real Windows ISOs keep their files there; their ISO9660 side may hold
// only a README). Read by hand because the libraries that read UDF open images only by path,
// which would name the file again instead of reading the one opened and checked, and could
// not read a decoded stream. Only what the lookup needs: the anchor at sector 256, the main
// volume descriptor sequence (partition and logical volume descriptors, type 1 partition
// maps), the file set descriptor, file entries (plain and extended) with short, long or
// embedded allocation, and the file identifiers of the few folders looked in. Every tag's
// checksum and place is checked, every length bounded.
#include <algorithm>
#include <map>
#include <string>

#include "boot_check/fat_volume.hpp"
#include "boot_check/iso_contents.hpp"
#include "boot_check/names.hpp"

namespace vessik::boot_check {
namespace {

constexpr std::size_t max_directory_bytes = 4 << 20;
constexpr int max_extents = 4096;

struct LongAd {
    std::uint32_t length = 0;
    std::uint32_t block = 0;
    std::uint16_t partition = 0;
};

struct FileEntry {
    bool directory = false;
    bool too_large = false;
    std::vector<std::byte> data;
};

struct Name {
    std::string name;
    bool directory = false;
    LongAd icb;
};

// A d-string's characters: compression 8 (one byte each) or 16 (UTF-16 big-endian units;
// surrogates are kept as replacement characters, which no name looked for contains).
std::string osta_name(std::span<const std::byte> id) {
    std::string out;
    if (id.empty()) return out;
    const unsigned compression = u8(id, 0);
    if (compression == 8) {
        for (std::size_t k = 1; k < id.size(); ++k) append_utf8(out, u8(id, k));
    } else if (compression == 16) {
        for (std::size_t k = 1; k + 1 < id.size(); k += 2) {
            std::uint32_t c = (std::uint32_t{u8(id, k)} << 8) | u8(id, k + 1);
            if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
            append_utf8(out, c);
        }
    }
    return out;
}

class UdfVolume {
  public:
    explicit UdfVolume(MediumBytes& bytes) : bytes_(bytes) {}

    // False when no anchor this reader understands is there.
    Result<bool> open() {
        for (const std::uint32_t size : {2048u, 512u, 4096u}) {
            block_ = size;
            auto anchor = tag_at(256, 256, 2);
            if (!anchor) return fail(std::move(anchor.error()));
            const auto& found = *anchor;
            if (!found) continue;
            const std::uint32_t length = le32(*found, 16);
            const std::uint32_t location = le32(*found, 20);
            return read_sequence(location, std::min<std::uint32_t>(length / block_, 64));
        }
        return false;
    }

    Result<IsoContents> contents() {
        IsoContents out;
        auto root = entry(root_icb_);
        if (!root) return fail(std::move(root.error()));
        auto names = directory(*root);
        if (!names) return fail(std::move(names.error()));
        for (const auto& n : *names) {
            if (auto v = visit(n, n.name, out, 0); !v) return fail(std::move(v.error()));
        }
        return out;
    }

  private:
    Outcome visit(const Name& n, const std::string& path, IsoContents& out, int depth) {
        if (n.directory) {
            const std::string p = ascii_lower(path);
            if (depth >= 2 || (p != "efi" && p != "efi/boot" && p != "sources")) return {};
            auto e = entry(n.icb);
            if (!e) return fail(std::move(e.error()));
            auto names = directory(*e);
            if (!names) return fail(std::move(names.error()));
            for (const auto& child : *names)
                if (auto v = visit(child, path + "/" + child.name, out, depth + 1); !v) return v;
            return {};
        }
        if (marks_windows_installer(path)) out.windows_installer = true;
        if (is_windows_loader(path)) {
            auto e = entry(n.icb);
            if (!e) return fail(std::move(e.error()));
            if (!e->too_large) out.loaders.push_back({path, std::move(e->data)});
        }
        return {};
    }

    // The descriptor at `block` (an absolute block number) when its tag has the id `id`, a
    // correct checksum and records `location` as its place.
    Result<std::optional<std::vector<std::byte>>> tag_at(std::uint64_t block,
                                                         std::uint32_t location, std::uint16_t id) {
        std::vector<std::byte> d(block_);
        auto n = bytes_.read_at(block * block_, d);
        if (!n) return fail(std::move(n.error()));
        if (*n < block_ || !tag_valid(d, location, id)) return std::nullopt;
        return d;
    }

    static bool tag_valid(std::span<const std::byte> d, std::uint32_t location, std::uint16_t id) {
        if (d.size() < 16 || le16(d, 0) != id) return false;
        std::uint8_t sum = 0;
        for (std::size_t k = 0; k < 16; ++k)
            if (k != 4) sum = static_cast<std::uint8_t>(sum + u8(d, k));
        return sum == u8(d, 4) && le32(d, 12) == location;
    }

    Result<bool> read_sequence(std::uint32_t location, std::uint32_t blocks) {
        std::optional<std::vector<std::byte>> volume;
        for (std::uint32_t i = 0; i < blocks; ++i) {
            std::vector<std::byte> d(block_);
            auto n = bytes_.read_at((std::uint64_t{location} + i) * block_, d);
            if (!n) return fail(std::move(n.error()));
            if (*n < block_) return fail(damaged_text("UDF"));
            const std::uint16_t id = le16(d, 0);
            if (!tag_valid(d, location + i, id)) return fail(damaged_text("UDF"));
            if (id == 8) break;  // terminating descriptor
            if (id == 5) partitions_[le16(d, 22)] = le32(d, 188);
            if (id == 6) volume = std::move(d);
        }
        if (!volume || le32(*volume, 212) != block_) return false;
        // Partition maps: only type 1 (a plain partition), as UDF 1.02 to 2.01 media have.
        const std::uint32_t map_count = le32(*volume, 268);
        std::size_t at = 440;
        for (std::uint32_t i = 0; i < map_count && i < 16; ++i) {
            if (at + 6 > volume->size()) return fail(damaged_text("UDF"));
            const std::uint8_t type = u8(*volume, at);
            const std::uint8_t length = u8(*volume, at + 1);
            if (length < 6 || at + length > volume->size()) return fail(damaged_text("UDF"));
            if (type != 1) return false;
            const auto start = partitions_.find(le16(*volume, at + 4));
            if (start == partitions_.end()) return fail(damaged_text("UDF"));
            maps_.push_back(start->second);
            at += length;
        }
        if (maps_.empty()) return false;
        const LongAd fsd = long_ad(*volume, 248);
        auto set = descriptor(fsd, 256);
        if (!set) return fail(std::move(set.error()));
        root_icb_ = long_ad(*set, 400);
        return true;
    }

    static LongAd long_ad(std::span<const std::byte> d, std::size_t at) {
        return {le32(d, at), le32(d, at + 4), le16(d, at + 8)};
    }

    // The block of a logical block address in partition map `partition`, absolute.
    Result<std::uint64_t> absolute(std::uint16_t partition, std::uint32_t block) {
        if (partition >= maps_.size()) return fail(damaged_text("UDF"));
        return std::uint64_t{maps_[partition]} + block;
    }

    Result<std::vector<std::byte>> descriptor(const LongAd& ad, std::uint16_t id) {
        auto where = absolute(ad.partition, ad.block);
        if (!where) return fail(std::move(where.error()));
        auto d = tag_at(*where, ad.block, id);
        if (!d) return fail(std::move(d.error()));
        auto& found = *d;
        if (!found) return fail(damaged_text("UDF"));
        return std::move(*found);
    }

    // A file entry and its data: a folder larger than max_directory_bytes fails, a file larger
    // than the loader limit comes back marked too large, without its data.
    Result<FileEntry> entry(const LongAd& icb) {
        auto where = absolute(icb.partition, icb.block);
        if (!where) return fail(std::move(where.error()));
        std::vector<std::byte> d(block_);
        auto n = bytes_.read_at(*where * block_, d);
        if (!n) return fail(std::move(n.error()));
        const std::uint16_t id = *n == block_ ? le16(d, 0) : 0;
        if ((id != 261 && id != 266) || !tag_valid(d, icb.block, id))
            return fail(damaged_text("UDF"));
        FileEntry out;
        out.directory = u8(d, 27) == 4;
        const std::uint64_t length = le64(d, 56);
        const std::size_t base = id == 261 ? 176 : 216;
        const std::uint32_t ea = le32(d, base - 8);
        const std::uint32_t ads = le32(d, base - 4);
        if (std::uint64_t{base} + ea + ads > block_) return fail(damaged_text("UDF"));
        if (out.directory && length > max_directory_bytes) return fail(damaged_text("UDF"));
        if (length > max_loader_size) {  // no loader is that large: passed over, as on FAT
            out.too_large = true;
            return out;
        }
        const std::span<const std::byte> area(d.data() + base + ea, ads);
        const unsigned kind = le16(d, 34) & 7;
        if (kind == 3) {  // the data sits in the entry itself
            if (length > ads) return fail(damaged_text("UDF"));
            out.data.assign(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(length));
            return out;
        }
        if (kind != 0 && kind != 1) return fail(damaged_text("UDF"));
        const std::size_t step = kind == 0 ? 8 : 16;
        out.data.reserve(length);
        for (std::size_t at = 0, k = 0; at + step <= area.size() && out.data.size() < length;
             at += step, ++k) {
            if (k >= max_extents) return fail(damaged_text("UDF"));
            const std::uint32_t raw = le32(area, at);
            const std::uint32_t extent = raw & 0x3FFFFFFF;
            const unsigned type = raw >> 30;
            if (extent == 0) break;
            if (type == 3) return fail(damaged_text("UDF"));  // continued elsewhere: not here
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(extent, length - out.data.size()));
            if (type != 0) {  // allocated or not, unrecorded: zeros
                out.data.insert(out.data.end(), take, std::byte{0});
                continue;
            }
            const std::uint16_t partition = kind == 0 ? icb.partition : le16(area, at + 8);
            auto start = absolute(partition, le32(area, at + 4));
            if (!start) return fail(std::move(start.error()));
            auto got = read_exact(bytes_, *start * block_, take, "UDF");
            if (!got) return fail(std::move(got.error()));
            out.data.insert(out.data.end(), got->begin(), got->end());
        }
        if (out.data.size() < length) return fail(damaged_text("UDF"));
        return out;
    }

    // The file identifier descriptors of a folder: its children, without the parent.
    Result<std::vector<Name>> directory(const FileEntry& dir) {
        if (!dir.directory) return fail(damaged_text("UDF"));
        std::vector<Name> names;
        const std::span<const std::byte> d(dir.data);
        std::size_t at = 0;
        while (at + 38 <= d.size()) {
            if (le16(d, at) != 257) return fail(damaged_text("UDF"));
            const std::uint8_t flags = u8(d, at + 18);
            const std::size_t name_length = u8(d, at + 19);
            const std::size_t use_length = le16(d, at + 36);
            const std::size_t total = (38 + use_length + name_length + 3) & ~std::size_t{3};
            if (at + 38 + use_length + name_length > d.size()) return fail(damaged_text("UDF"));
            if (!(flags & 0x08) && !(flags & 0x04)) {  // neither the parent nor deleted
                Name n;
                n.name = osta_name(d.subspan(at + 38 + use_length, name_length));
                n.directory = flags & 0x02;
                n.icb = long_ad(d, at + 20);
                if (!n.name.empty() && n.name.find('/') == std::string::npos)
                    names.push_back(std::move(n));
            }
            at += total;
        }
        return names;
    }

    MediumBytes& bytes_;
    std::uint32_t block_ = 2048;
    std::map<std::uint16_t, std::uint32_t> partitions_;
    std::vector<std::uint32_t> maps_;
    LongAd root_icb_;
};

}  // namespace

Result<std::optional<IsoContents>> read_udf_contents(MediumBytes& bytes) {
    UdfVolume volume(bytes);
    auto ok = volume.open();
    if (!ok) return fail(std::move(ok.error()));
    if (!*ok) return std::nullopt;
    auto contents = volume.contents();
    if (!contents) return fail(std::move(contents.error()));
    return std::optional(std::move(*contents));
}

}  // namespace vessik::boot_check
