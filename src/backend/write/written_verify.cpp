// The read-back runs in the pipeline's producer thread with large aligned direct reads, so the
// device is kept busy while the previous stretch is hashed: verification goes at the device's
// own speed. Stretches are compared in order, so the first failing piece is the first place
// where the disk differs.
#include "backend/write/written_verify.hpp"

#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>

#include "backend/util/system_error.hpp"
#include "backend/write/chunk_pipeline.hpp"

namespace vessik::backend {
namespace {

constexpr std::size_t read_ahead_extents = 2;

std::string differs_text(std::uint64_t offset) {
    return "校验失败：U 盘上偏移 " + std::to_string(offset) + " 字节起的数据与写入时不同";
}

std::uint64_t round_down(std::uint64_t value) {
    return value / page_alignment * page_alignment;
}

// Reads [offset, offset + length) with direct reads of whole pages into `buffer`, which holds
// `length` plus two pages; the answer is where in `buffer` the stretch starts.
Result<std::size_t> read_back(int fd, char* buffer, std::uint64_t offset, std::size_t length) {
    const std::uint64_t start = round_down(offset);
    const std::size_t lead = static_cast<std::size_t>(offset - start);
    const std::size_t need = lead + length;
    const std::size_t request = (need + page_alignment - 1) / page_alignment * page_alignment;
    std::size_t got = 0;
    while (got < need) {
        const ssize_t n = ::pread(fd, buffer + got, request - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return fail("校验读取失败（已读取 " + std::to_string(start + got) +
                        " 字节）: " + last_system_error());
        if (n == 0)
            return fail("校验失败：U 盘在偏移 " + std::to_string(start + got) + " 字节处结束");
        got += static_cast<std::size_t>(n);
    }
    return lead;
}

}  // namespace

void WrittenExtents::add(std::uint64_t offset, const char* data, std::size_t length) {
    extents_.push_back({offset, length, hashes_.size()});
    for (std::size_t at = 0; at < length; at += verify_piece)
        hashes_.push_back(XXH3_64bits(data + at, std::min(verify_piece, length - at)));
    total_ += length;
}

Outcome verify_written(int fd, const WrittenExtents& written, std::size_t largest,
                       const std::function<void(std::uint64_t)>& report) {
    // Each buffer holds one extent read back, after the bytes that page alignment adds in front;
    // the pipeline hands the buffer over, and the extent ends where the filled part ends.
    const std::size_t capacity =
        (largest + page_alignment - 1) / page_alignment * page_alignment + 2 * page_alignment;
    const auto& extents = written.extents();
    std::size_t requested = 0;
    ChunkPipeline pipeline(capacity, read_ahead_extents,
                           [&](char* buffer, std::size_t) -> Result<std::size_t> {
                               if (requested == extents.size()) return 0;
                               const auto& extent = extents[requested++];
                               auto lead = read_back(fd, buffer, extent.offset, extent.length);
                               if (!lead) return fail(std::move(lead.error()));
                               // Never 0: that would end the pipeline.
                               return *lead + extent.length;
                           });
    std::uint64_t verified = 0;
    for (const auto& extent : extents) {
        auto chunk = pipeline.next();
        if (!chunk) return fail(std::move(chunk.error()));
        const char* data = chunk->data + (chunk->length - extent.length);
        for (std::size_t at = 0, piece = extent.first_hash; at < extent.length;
             at += verify_piece, ++piece) {
            const auto length = std::min(verify_piece, extent.length - at);
            if (XXH3_64bits(data + at, length) != written.hashes()[piece])
                return fail(differs_text(extent.offset + at));
        }
        verified += extent.length;
        report(verified);
    }
    return {};
}

}  // namespace vessik::backend
