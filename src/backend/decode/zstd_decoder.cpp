// zstd through libzstd. Several frames, skippable ones included, make one image, as for
// `zstd -d`. Windows are limited as `zstd -d` limits them by default (128 MiB, what `--long`
// writes): a frame that asks for more (--long=31: 2 GiB) is refused, not decoded at any cost.
#define ZSTD_STATIC_LINKING_ONLY
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <vector>

#include "backend/decode/compressed_input.hpp"
#include "backend/decode/decoders.hpp"
#include "backend/util/system_error.hpp"

namespace vessik::backend {
namespace {

std::string zstd_message(std::size_t code) {
    return std::string("zstd: ") + ZSTD_getErrorName(code);
}

std::string zstd_failure(std::uint64_t offset, std::size_t code) {
    if (ZSTD_getErrorCode(code) == ZSTD_error_frameParameter_windowTooLarge)
        return memory_limit_text(std::uint64_t{1} << zstd_window_log_max);
    return corrupt_image_text(offset, zstd_message(code));
}

class ZstdDecoder final : public ImageDecoder {
  public:
    explicit ZstdDecoder(int fd) : context_(ZSTD_createDCtx()), input_(fd) {}
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;
    ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

    bool start() {
        return context_ && !ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax,
                                                                zstd_window_log_max));
    }

    Result<std::size_t> read(std::span<char> buffer) override {
        ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
        while (out.pos < out.size) {
            if (in_.pos == in_.size && !input_.ended()) {
                auto piece = input_.next();
                if (!piece) return fail(std::move(piece.error()));
                in_ = ZSTD_inBuffer{piece->data(), piece->size(), 0};
            }
            const std::size_t out_before = out.pos;
            const std::size_t in_before = in_.pos;
            const std::size_t ret = ZSTD_decompressStream(context_, &out, &in_);
            if (ZSTD_isError(ret))
                return fail(zstd_failure(
                    input_.offset_of(static_cast<const char*>(in_.src) + in_.pos), ret));
            // 0 when a frame has just ended and is flushed; an idle call would only ask for
            // the next frame's header, so it says nothing about the frame.
            const bool progressed = out.pos != out_before || in_.pos != in_before;
            if (progressed) frame_open_ = ret != 0;
            // With the file read to its end, only buffered output can still come.
            if (!progressed && input_.ended() && in_.pos == in_.size) {
                if (frame_open_)
                    return fail(corrupt_image_text(input_.end_offset(), truncated_detail));
                break;
            }
        }
        return out.pos;
    }

  private:
    ZSTD_DCtx* context_;
    CompressedInput input_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    bool frame_open_ = false;
};

// The file's headers, read through a window of one page: a frame header or a block header
// is a few bytes, and a file may hold millions of empty blocks back to back, so each is
// taken from the window and only a header past it costs a read.
class HeaderReader {
  public:
    HeaderReader(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}

    // Up to `length` bytes at `offset`: fewer only where the file ends.
    Result<std::span<const unsigned char>> at(std::uint64_t offset, std::size_t length) {
        if (offset < base_ || offset + length > base_ + filled_) {
            if (auto read = fill(offset); !read) return fail(std::move(read.error()));
        }
        const std::size_t start = static_cast<std::size_t>(offset - base_);
        return std::span<const unsigned char>(window_.data() + start,
                                              std::min(length, filled_ - start));
    }

    std::uint64_t file_size() const { return file_size_; }

  private:
    Result<void> fill(std::uint64_t offset) {
        base_ = offset;
        filled_ = 0;
        while (filled_ < window_.size()) {
            const ssize_t n = ::pread(fd_, window_.data() + filled_, window_.size() - filled_,
                                      static_cast<off_t>(offset + filled_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail("读取失败: " + last_system_error());
            if (n == 0) break;
            filled_ += static_cast<std::size_t>(n);
        }
        return {};
    }

    int fd_;
    std::uint64_t file_size_;
    std::vector<unsigned char> window_ = std::vector<unsigned char>(4096);
    std::uint64_t base_ = 0;
    std::size_t filled_ = 0;
};

// The offset just past the frame at `offset`, walking its block headers; fails where the
// file ends inside it or a header is invalid.
Result<std::uint64_t> skip_blocks(HeaderReader& reader, std::uint64_t offset) {
    const std::uint64_t file_size = reader.file_size();
    for (;;) {
        auto header = reader.at(offset, 3);
        if (!header) return fail(std::move(header.error()));
        if (header->size() < 3) return fail(corrupt_image_text(file_size, truncated_detail));
        const auto& h = *header;
        const std::uint32_t value = h[0] | (h[1] << 8) | (h[2] << 16);
        const unsigned type = (value >> 1) & 3;
        if (type == 3) return fail(corrupt_image_text(offset, "zstd: corrupted block detected"));
        offset += 3 + (type == 1 ? 1 : (value >> 3));
        if (offset > file_size) return fail(corrupt_image_text(file_size, truncated_detail));
        if (value & 1) return offset;
    }
}

}  // namespace

Result<std::unique_ptr<ImageDecoder>> make_zstd_decoder(int fd) {
    auto decoder = std::make_unique<ZstdDecoder>(fd);
    if (!decoder->start()) return fail(corrupt_image_text(0, "zstd: memory allocation failed"));
    return decoder;
}

// Reads only the frame and block headers; the data blocks are skipped.
Result<std::optional<std::uint64_t>> zstd_recorded_size(int fd, std::uint64_t file_size) {
    HeaderReader reader(fd, file_size);
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    while (offset < file_size) {
        auto head = reader.at(offset, ZSTD_FRAMEHEADERSIZE_MAX);
        if (!head) return fail(std::move(head.error()));
        ZSTD_frameHeader frame{};
        const std::size_t ret = ZSTD_getFrameHeader(&frame, head->data(), head->size());
        if (ZSTD_isError(ret)) return fail(corrupt_image_text(offset, zstd_message(ret)));
        if (ret != 0) return fail(corrupt_image_text(file_size, truncated_detail));
        if (frame.frameType == ZSTD_skippableFrame) {
            // Its header size is not filled in: magic and length, 4 bytes each.
            offset += 8 + frame.frameContentSize;
            continue;
        }
        // Refused here already, before anything is written, as the decoder would refuse it.
        if (frame.windowSize > (std::uint64_t{1} << zstd_window_log_max))
            return fail(memory_limit_text(std::uint64_t{1} << zstd_window_log_max));
        if (frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
        total += frame.frameContentSize;
        auto end = skip_blocks(reader, offset + frame.headerSize);
        if (!end) return fail(std::move(end.error()));
        offset = *end + (frame.checksumFlag ? 4 : 0);
    }
    return total;
}

}  // namespace vessik::backend
