// The read-back runs in the pipeline's producer thread with large aligned direct reads, so the
// device is kept busy while the previous block is hashed: verification goes at the device's
// own speed. Blocks are compared in order, so the first failing block holds the first
// differing byte; the image's block is then decoded once more and compared byte by byte.
#include "backend/write/written_verify.hpp"

#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>

#include "backend/write/chunk_pipeline.hpp"
#include "backend/util/system_error.hpp"

namespace vessik::backend {
namespace {

constexpr std::size_t read_ahead_blocks = 2;

std::string differs_text(std::uint64_t offset) {
    return "校验失败：U 盘上偏移 " + std::to_string(offset) + " 字节处的数据与镜像不同";
}

// Reads [offset, offset + need) into `buffer` with page-rounded direct reads.
Result<std::size_t> read_back(int fd, char* buffer, std::uint64_t offset, std::size_t need) {
    const std::size_t request = (need + page_alignment - 1) / page_alignment * page_alignment;
    std::size_t got = 0;
    while (got < need) {
        const ssize_t n =
            ::pread(fd, buffer + got, request - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return fail("校验读取失败（已读取 " + std::to_string(offset + got) +
                        " 字节）: " + last_system_error());
        if (n == 0)
            return fail("校验失败：U 盘在偏移 " + std::to_string(offset + got) + " 字节处结束");
        got += static_cast<std::size_t>(n);
    }
    return need;
}

// The first byte of `block` (the disk's copy of block `index`) that differs from the image.
std::string locate_difference(const WrittenImage& written, std::size_t index,
                              std::string_view on_disk, const DecodeAgain& decode_again) {
    const std::uint64_t start = static_cast<std::uint64_t>(index) * written.block;
    std::string unknown =
        "校验失败：U 盘上偏移 " + std::to_string(start) + " 字节起的数据与写入时不同";
    auto decoder = decode_again();
    if (!decoder) return unknown;
    const auto buffer = make_aligned_buffer(written.block);
    for (std::size_t skipped = 0; skipped < index; ++skipped) {
        auto n = read_full(**decoder, buffer.get(), written.block);
        if (!n || *n != written.block) return unknown;
    }
    auto n = read_full(**decoder, buffer.get(), on_disk.size());
    if (!n || *n != on_disk.size()) return unknown;
    const auto [disk_at, image_at] = std::mismatch(on_disk.begin(), on_disk.end(), buffer.get());
    // The image now matches what the disk holds: the image itself changed after writing.
    if (disk_at == on_disk.end()) return unknown;
    return differs_text(start + static_cast<std::uint64_t>(disk_at - on_disk.begin()));
}

}  // namespace

Outcome verify_written(const Platform& platform, const Disk& target, const WrittenImage& written,
                       const DecodeAgain& decode_again, const StreamReporter& report) {
    auto device = platform.open_uncached(target.path);
    if (!device) return fail("无法打开目标磁盘进行校验: " + system_error_text(device.error()));
    const int fd = device->get();

    std::uint64_t requested = 0;
    ChunkPipeline pipeline(written.block, read_ahead_blocks,
                           [&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
                               if (requested >= written.length) return 0;
                               const auto need = static_cast<std::size_t>(
                                   std::min<std::uint64_t>(capacity, written.length - requested));
                               auto n = read_back(fd, buffer, requested, need);
                               if (n) requested += *n;
                               return n;
                           });
    std::uint64_t verified = 0;
    for (std::size_t index = 0;; ++index) {
        auto chunk = pipeline.next();
        if (!chunk) return fail(std::move(chunk.error()));
        if (chunk->length == 0) break;
        if (index >= written.hashes.size() ||
            XXH3_64bits(chunk->data, chunk->length) != written.hashes[index])
            return fail(locate_difference(
                written, index, std::string_view(chunk->data, chunk->length), decode_again));
        verified += chunk->length;
        report(VerifyProgress{verified, written.length});
    }
    return {};
}

}  // namespace vessik::backend
