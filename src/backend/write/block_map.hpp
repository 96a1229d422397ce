// A sparse image's block map: the XML file (versions 1.x and 2.0) that embedded-Linux images ship
// beside the image, naming the block ranges that hold data and a checksum of each. Only those
// ranges need to be written; the rest of the image is holes.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/util/result.hpp"

namespace vessik::backend {

enum class ChecksumType { sha1, sha256 };

struct MappedRange {
    std::uint64_t first;  // block numbers, both included
    std::uint64_t last;
    std::string checksum;  // lower-case hex digits; empty when the map gives none
};

struct BlockMap {
    std::uint64_t image_size = 0;
    std::uint64_t block_size = 0;
    std::uint64_t blocks_count = 0;
    std::uint64_t mapped_blocks = 0;
    ChecksumType checksum_type = ChecksumType::sha256;
    std::vector<MappedRange> ranges;  // ascending, apart from one another

    // Where a range starts in the image and how many of its bytes the image holds (the last
    // block may be cut short by the image's end).
    std::uint64_t offset(const MappedRange& range) const { return range.first * block_size; }
    std::uint64_t length(const MappedRange& range) const;
    std::uint64_t mapped_bytes() const;
};

// The largest map file taken: far beyond what any image's map needs.
inline constexpr std::size_t max_block_map_bytes = 64 << 20;

// "块映射文件无效: " + what is wrong, for anything but a well-formed map whose numbers agree
// with one another: the ranges ascend, lie inside the image and add up to its mapped count.
Result<BlockMap> parse_block_map(std::string_view xml);

// The text of the map file at `path`: "无法读取块映射文件: " + the system error text.
Result<std::string> read_block_map_file(const std::filesystem::path& path);

// The text of the map found beside an image at `path`, only when no one but `user` and root can
// have put it there or changed it: the file (opened without following a link, then checked by
// its descriptor) is a regular file owned by `user` or root that neither its group nor others
// may write, and its folder (checked by the descriptor the file was opened through) is owned by
// `user` or root and is either writable by no one else or sticky, so that no one else can
// replace the file. The refusal is the notice to show: "忽略镜像旁的块映射文件 PATH：其他用户可以
// 修改或替换它", or with the reason it could not be read.
Result<std::string> read_block_map_beside(const std::filesystem::path& path, uid_t user);

// Whether every range of `map` carries a checksum, so that what was written can be checked.
bool has_range_checksums(const BlockMap& map);

// The map beside `image`, found by name as bmaptool looks for it: the image's name with a
// compression suffix removed, then ".bmap" put after it or in place of its last extension.
std::optional<std::filesystem::path> find_block_map(const std::filesystem::path& image);

// "块映射与镜像不符" when the map describes an image of another size than `image_size`
// (nothing: a compressed image whose size is only known once decoded).
Outcome check_map_fits(const BlockMap& map, std::optional<std::uint64_t> image_size);

// "块映射校验失败：块 A-B 的数据与块映射中的校验和不同".
std::string range_mismatch_text(const MappedRange& range);

// A running checksum of one range's bytes, of the map's type.
class RangeHasher {
  public:
    explicit RangeHasher(ChecksumType type);
    ~RangeHasher();
    RangeHasher(const RangeHasher&) = delete;
    RangeHasher& operator=(const RangeHasher&) = delete;

    void update(const char* data, std::size_t length);
    // The lower-case hex digest of everything since the last call, and a fresh start.
    std::string finish();

  private:
    struct State;
    ChecksumType type_;
    std::unique_ptr<State> state_;
};

}  // namespace vessik::backend
