// FAT as the firmware reads it: the boot sector's geometry checked against the volume's extent,
// the type told by the cluster count (as FAT itself defines it, never by the label),
// cluster chains followed with every link checked (in range, no longer than the volume has
// clusters, so a loop ends), directories walked to a bounded depth, each directory once.
#include "boot_check/fat_volume.hpp"
#include "boot_check/names.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace vessik::boot_check {
namespace {

// Finds the .efi files under the top-level EFI folder of a FAT volume and returns their paths and
// contents. read_fat_loaders calls open first, because it works out the geometry that every later
// read depends on, and calls loaders only when open reports a FAT. From there walk descends
// through the folders, directory decodes their entries and file fetches contents; both follow
// cluster chains through chain and next_cluster and load the data with read_clusters. The set of
// visited folders and the entry count last for the whole walk, so one FatVolume serves one pass. A
// read error or a broken structure ends the pass with a failure and no partial list.
constexpr int max_depth = 8;
constexpr std::size_t max_directory_bytes = 2 << 20;  // 65,536 entries
// Counted over all directories of the volume together, deleted and long-name records included.
constexpr std::size_t max_entries = 100'000;

// The test for zero is needed because 0 & (0 - 1) is also 0.
bool power_of_two(std::uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Joins surrogate pairs: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate
// without its partner becomes U+FFFD, so the result stays valid UTF-8.
std::string utf16_to_utf8(const std::vector<char16_t>& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

struct Entry {
    std::string name;
    bool directory = false;
    std::uint32_t cluster = 0;
    std::uint32_t size = 0;
};

class FatVolume {
  public:
    FatVolume(MediumBytes& bytes, Extent extent) : bytes_(bytes), extent_(extent) {}

    // False when the boot sector describes no FAT; a failure when it does but lies.
    Result<bool> open() {
        std::vector<std::byte> boot(512);
        auto n = bytes_.read_at(extent_.offset, boot);
        if (!n) return fail(std::move(n.error()));
        if (*n < 512) return false;
        const std::uint32_t sector = le16(boot, 11);
        const std::uint32_t per_cluster = u8(boot, 13);
        const std::uint32_t reserved = le16(boot, 14);
        const std::uint32_t fats = u8(boot, 16);
        const std::uint32_t root_entries = le16(boot, 17);
        // The 16-bit field counts when it is not zero, otherwise the 32-bit one; the FAT's size
        // below follows the same rule.
        const std::uint32_t total = le16(boot, 19) ? le16(boot, 19) : le32(boot, 32);
        const std::uint32_t fat_size = le16(boot, 22) ? le16(boot, 22) : le32(boot, 36);
        const bool jump = u8(boot, 0) == 0xEB || u8(boot, 0) == 0xE9;
        // These tests also protect the arithmetic below: sector and per_cluster are divisors, and
        // a cluster can be at most 4096 * 128 bytes, which fits 32 bits.
        if (!jump || sector < 512 || sector > 4096 || !power_of_two(sector) ||
            !power_of_two(per_cluster) || reserved == 0 || fats == 0 || fats > 4 || fat_size == 0 ||
            total == 0)
            return false;
        sector_ = sector;
        cluster_bytes_ = sector * per_cluster;
        // Rounded up to whole sectors: 224 entries of 32 bytes take 14 sectors of 512.
        const std::uint64_t root_sectors = (std::uint64_t{root_entries} * 32 + sector - 1) / sector;
        const std::uint64_t data_sector = reserved + std::uint64_t{fats} * fat_size + root_sectors;
        // Data starting at or past the end would make the subtraction below wrap around.
        if (data_sector >= total || std::uint64_t{total} * sector > extent_.length)
            return fail(damaged_text("FAT"));
        clusters_ = static_cast<std::uint32_t>((total - data_sector) / per_cluster);
        bits_ = clusters_ < 4085 ? 12 : clusters_ < 65525 ? 16 : 32;
        // The table needs two entries more than there are clusters, because numbering starts at 2.
        // A floppy with 2847 clusters needs 2849 entries, and its 9 sectors of 512 bytes hold 3072
        // of 12 bits.
        if ((std::uint64_t{fat_size} * sector * 8) / bits_ < std::uint64_t{clusters_} + 2)
            return fail(damaged_text("FAT"));
        fat_offset_ = extent_.offset + std::uint64_t{reserved} * sector;
        // The fixed root lies behind all copies of the table, though links are read from the first
        // copy alone.
        root_offset_ = fat_offset_ + std::uint64_t{fats} * fat_size * sector;
        root_bytes_ = root_sectors * sector;
        data_offset_ = extent_.offset + data_sector * sector;
        // On FAT32 the root is an ordinary cluster chain and must have no fixed entries; on FAT12
        // and FAT16 it must have some. The root cluster's number is checked later, in chain.
        if (bits_ == 32) {
            if (root_entries != 0) return fail(damaged_text("FAT"));
            root_cluster_ = le32(boot, 44);
        } else if (root_entries == 0) {
            return fail(damaged_text("FAT"));
        }
        return true;
    }

    // Files in the root and folders other than EFI, in any letter case, are passed over. Paths
    // keep the spelling found on the volume.
    Result<std::vector<LoaderFile>> loaders() {
        auto root = directory(bits_ == 32 ? root_cluster_ : 0);
        if (!root) return fail(std::move(root.error()));
        std::vector<LoaderFile> found;
        for (const auto& e : *root) {
            if (!e.directory || ascii_lower(e.name) != "efi") continue;
            if (auto w = walk(e, e.name, 1, found); !w) return fail(std::move(w.error()));
        }
        return found;
    }

  private:
    Outcome walk(const Entry& dir, const std::string& path, int depth,
                 std::vector<LoaderFile>& found) {
        // A folder that is too deep or was already entered is skipped without an error.
        // Remembering first clusters stops folders that point back at each other from being walked
        // again.
        if (depth > max_depth || !visited_.insert(dir.cluster).second) return {};
        auto entries = directory(dir.cluster);
        if (!entries) return fail(std::move(entries.error()));
        for (const auto& e : *entries) {
            if (e.name == "." || e.name == "..") continue;
            const std::string child = path + "/" + e.name;
            if (e.directory) {
                if (e.cluster == 0) continue;  // ".." of the root's children, never a subfolder
                if (auto w = walk(e, child, depth + 1, found); !w) return w;
                continue;
            }
            const std::string name = ascii_lower(e.name);
            // A file above the size limit is left out of the result, while one that cannot be read
            // fails the whole walk.
            if (name.size() < 4 || !name.ends_with(".efi") || e.size > max_loader_size) continue;
            auto data = file(e.cluster, e.size);
            if (!data) return fail(std::move(data.error()));
            found.push_back({child, std::move(*data)});
        }
        return {};
    }

    Result<std::uint32_t> next_cluster(std::uint32_t cluster) {
        // A FAT12 entry takes one and a half bytes: cluster 4 starts at byte 6 and cluster 5 at
        // byte 7, sharing that byte.
        const std::uint64_t at =
            bits_ == 12 ? cluster + cluster / 2 : std::uint64_t{cluster} * bits_ / 8;
        std::vector<std::byte> raw(4);
        auto n = bytes_.read_at(fat_offset_ + at, std::span(raw).first(bits_ == 32 ? 4 : 2));
        if (!n) return fail(std::move(n.error()));
        if (*n < (bits_ == 32 ? 4u : 2u)) return fail(damaged_text("FAT"));
        // An odd cluster has its value in the upper 12 bits of the two bytes read, an even one in
        // the lower 12.
        if (bits_ == 12) return (cluster & 1) ? le16(raw, 0) >> 4 : le16(raw, 0) & 0xFFF;
        if (bits_ == 16) return le16(raw, 0);
        // The top four bits are reserved and not part of the cluster number.
        return le32(raw, 0) & 0x0FFFFFFF;
    }

    // A free entry (0) is not an end and fails chain's range check. So does FAT12's bad-cluster
    // mark 0xFF7, which is 4087 where the highest possible cluster is 4085.
    bool end_of_chain(std::uint32_t v) const {
        return v >= (bits_ == 12 ? 0xFF8u : bits_ == 16 ? 0xFFF8u : 0x0FFFFFF8u);
    }

    // The clusters of the chain from `first`, at most `limit` of them (fewer where it ends).
    Result<std::vector<std::uint32_t>> chain(std::uint32_t first, std::size_t limit) {
        std::vector<std::uint32_t> out;
        std::set<std::uint32_t> seen;
        std::uint32_t c = first;
        while (out.size() < limit) {
            // Valid numbers run from 2 to clusters_ + 1. The test covers the first cluster too,
            // and a number seen before means a loop.
            if (c < 2 || c > clusters_ + 1 || !seen.insert(c).second)
                return fail(damaged_text("FAT"));
            out.push_back(c);
            auto next = next_cluster(c);
            if (!next) return fail(std::move(next.error()));
            if (end_of_chain(*next)) break;
            c = *next;
        }
        return out;
    }

    // Loads exactly `length` bytes, which may end inside the last cluster; too few clusters for
    // them is a failure.
    Result<std::vector<std::byte>> read_clusters(const std::vector<std::uint32_t>& clusters,
                                                 std::size_t length) {
        std::vector<std::byte> out(length);
        std::size_t done = 0;
        for (std::size_t i = 0; i < clusters.size() && done < length;) {
            // Contiguous clusters in one read.
            std::size_t run = 1;
            while (i + run < clusters.size() && clusters[i + run] == clusters[i] + run) ++run;
            // With 4096-byte clusters 5, 6, 7, 10 and a length of 13000, the first read takes
            // 12288 bytes from cluster 5 and the second the remaining 712 from cluster 10.
            const std::size_t want = std::min<std::size_t>(length - done, run * cluster_bytes_);
            const std::uint64_t at = data_offset_ + std::uint64_t{clusters[i] - 2} * cluster_bytes_;
            auto n = bytes_.read_at(at, std::span(out).subspan(done, want));
            if (!n) return fail(std::move(n.error()));
            if (*n < want) return fail(damaged_text("FAT"));
            done += want;
            i += run;
        }
        if (done < length) return fail(damaged_text("FAT"));
        return out;
    }

    Result<std::vector<std::byte>> file(std::uint32_t first, std::uint32_t size) {
        // An empty file owns no clusters, and its first cluster of 0 would fail in chain.
        if (size == 0) return std::vector<std::byte>{};
        // Rounded up: 5000 bytes in 4096-byte clusters need 2. A longer chain is accepted and its
        // rest ignored; a shorter one is damage.
        const std::size_t needed = (size + cluster_bytes_ - 1) / cluster_bytes_;
        auto clusters = chain(first, needed);
        if (!clusters) return fail(std::move(clusters.error()));
        if (clusters->size() < needed) return fail(damaged_text("FAT"));
        return read_clusters(*clusters, size);
    }

    // The entries of the directory starting at `cluster` (0: the fixed root of FAT12/16).
    Result<std::vector<Entry>> directory(std::uint32_t cluster) {
        std::vector<std::byte> raw;
        // Cluster 0 means the fixed root only where there is one; on FAT32 it goes to chain and is
        // rejected.
        if (cluster == 0 && bits_ != 32) {
            auto r = read_exact(bytes_, root_offset_, root_bytes_, "FAT");
            if (!r) return fail(std::move(r.error()));
            raw = std::move(*r);
        } else {
            // The entry of a directory records no size, so its length comes from the chain. One
            // beyond the limit is cut off there, not refused: 4096-byte clusters allow 513 of
            // them.
            auto clusters = chain(cluster, max_directory_bytes / cluster_bytes_ + 1);
            if (!clusters) return fail(std::move(clusters.error()));
            auto r = read_clusters(*clusters, clusters->size() * cluster_bytes_);
            if (!r) return fail(std::move(r.error()));
            raw = std::move(*r);
        }
        std::vector<Entry> entries;
        // A long name is stored in pieces ahead of its short entry, last piece first, so it is
        // gathered across turns of the loop.
        std::vector<char16_t> long_name;
        std::uint8_t long_sum = 0;
        for (std::size_t at = 0; at + 32 <= raw.size(); at += 32) {
            const std::span<const std::byte> e(raw.data() + at, 32);
            const std::uint8_t first = u8(e, 0);
            // A zero first byte marks the end of the directory; what follows is not read.
            if (first == 0x00) break;
            if (++entries_seen_ > max_entries) return fail(damaged_text("FAT"));
            const std::uint8_t attr = u8(e, 11);
            if (first == 0xE5) {
                long_name.clear();
                continue;
            }
            if ((attr & 0x3F) == 0x0F) {
                const unsigned seq = first & 0x1F;
                if (seq == 0) continue;
                // This flag marks the piece with the highest number, which sizes the buffer:
                // number 2 gives 26 units. The zero fill lets the name's end be found later.
                if (first & 0x40) {
                    long_name.assign(std::size_t{seq} * 13, u'\0');
                    long_sum = u8(e, 13);
                }
                // A piece with no matching start or with another checksum discards the name, and
                // the short one is used instead.
                if (std::size_t{seq} * 13 > long_name.size() || u8(e, 13) != long_sum) {
                    long_name.clear();
                    continue;
                }
                // Where the 13 UTF-16 units lie in the record; the gaps hold its other fields.
                // Piece 1 fills units 0 to 12, piece 2 units 13 to 25.
                static constexpr int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
                for (int k = 0; k < 13; ++k)
                    long_name[(seq - 1) * 13 + k] = static_cast<char16_t>(le16(e, offsets[k]));
                continue;
            }
            // Long-name records also have this bit set, so they must be dealt with before this
            // test.
            if (attr & 0x08) {  // the volume label
                long_name.clear();
                continue;
            }
            Entry entry;
            // Rotates right by one bit and adds each byte of the short name. A long name is used
            // only if its pieces carry the same sum, which drops pieces left behind by another
            // entry.
            std::uint8_t sum = 0;
            for (int k = 0; k < 11; ++k)
                sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + u8(e, k));
            if (!long_name.empty() && sum == long_sum) {
                auto end = std::find(long_name.begin(), long_name.end(), u'\0');
                entry.name = utf16_to_utf8(std::vector<char16_t>(long_name.begin(), end));
            } else {
                entry.name = short_name(e);
            }
            long_name.clear();
            entry.directory = attr & 0x10;
            // The upper half of the cluster number is taken on FAT32 alone.
            entry.cluster = (bits_ == 32 ? std::uint32_t{le16(e, 20)} << 16 : 0) | le16(e, 26);
            entry.size = le32(e, 28);
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    // Builds the 8.3 name without its space padding. Flag 0x08 lowers the base and 0x10 the
    // extension: "BOOTX64 EFI" with both becomes "bootx64.efi".
    static std::string short_name(std::span<const std::byte> e) {
        auto part = [&](std::size_t from, std::size_t count, bool lower_case) {
            std::string s;
            for (std::size_t k = from; k < from + count; ++k) {
                char c = static_cast<char>(u8(e, k));
                // 0xE5 as a first byte means a deleted entry, so a name that really starts with it
                // is stored with 0x05.
                if (k == 0 && u8(e, 0) == 0x05) c = static_cast<char>(0xE5);
                if (lower_case && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                s += c;
            }
            while (!s.empty() && s.back() == ' ') s.pop_back();
            return s;
        };
        const std::uint8_t flags = u8(e, 12);
        std::string name = part(0, 8, flags & 0x08);
        const std::string ext = part(8, 3, flags & 0x10);
        if (!ext.empty()) name += "." + ext;
        return name;
    }

    // Held by reference, so the reader has to outlive the volume.
    MediumBytes& bytes_;
    Extent extent_;
    std::uint32_t sector_ = 512;
    std::uint32_t cluster_bytes_ = 512;
    std::uint32_t clusters_ = 0;
    int bits_ = 12;
    std::uint64_t fat_offset_ = 0;
    std::uint64_t root_offset_ = 0;
    std::uint64_t root_bytes_ = 0;
    std::uint64_t data_offset_ = 0;
    std::uint32_t root_cluster_ = 2;
    std::set<std::uint32_t> visited_;
    std::size_t entries_seen_ = 0;
};

}  // namespace

// A volume that is not FAT gives an empty list, just like a FAT without loaders; failures are left
// for read errors and damage.
Result<std::vector<LoaderFile>> read_fat_loaders(MediumBytes& bytes, Extent extent) {
    FatVolume volume(bytes, extent);
    auto ok = volume.open();
    if (!ok) return fail(std::move(ok.error()));
    if (!*ok) return std::vector<LoaderFile>{};
    return volume.loaders();
}

}  // namespace vessik::boot_check
