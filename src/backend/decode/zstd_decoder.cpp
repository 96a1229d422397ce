// zstd through libzstd. Several frames, skippable ones included, make one image, as for
// `zstd -d`. Frames written with a long window (--long=31) are accepted.
#define ZSTD_STATIC_LINKING_ONLY
#include <unistd.h>
#include <zstd.h>

#include <cerrno>

#include "backend/decode/compressed_input.hpp"
#include "backend/decode/decoders.hpp"
#include "backend/util/system_error.hpp"

namespace vessik::backend {
namespace {

std::string zstd_message(std::size_t code) {
    return std::string("zstd: ") + ZSTD_getErrorName(code);
}

class ZstdDecoder final : public ImageDecoder {
  public:
    explicit ZstdDecoder(int fd) : context_(ZSTD_createDCtx()), input_(fd) {}
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;
    ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

    bool start() {
        return context_ && !ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, 31));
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
                return fail(corrupt_image_text(
                    input_.offset_of(static_cast<const char*>(in_.src) + in_.pos),
                    zstd_message(ret)));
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

Result<std::size_t> pread_some(int fd, unsigned char* buffer, std::size_t length,
                               std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("读取失败: " + last_system_error());
        return static_cast<std::size_t>(n);
    }
}

// The offset just past the frame at `offset`, walking its block headers; fails where the
// file ends inside it or a header is invalid.
Result<std::uint64_t> skip_blocks(int fd, std::uint64_t offset, std::uint64_t file_size) {
    for (;;) {
        unsigned char header[3];
        auto n = pread_some(fd, header, sizeof header, offset);
        if (!n) return fail(std::move(n.error()));
        if (*n < sizeof header) return fail(corrupt_image_text(file_size, truncated_detail));
        const std::uint32_t value = header[0] | (header[1] << 8) | (header[2] << 16);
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
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    while (offset < file_size) {
        unsigned char head[ZSTD_FRAMEHEADERSIZE_MAX];
        auto n = pread_some(fd, head, sizeof head, offset);
        if (!n) return fail(std::move(n.error()));
        ZSTD_frameHeader frame{};
        const std::size_t ret = ZSTD_getFrameHeader(&frame, head, *n);
        if (ZSTD_isError(ret)) return fail(corrupt_image_text(offset, zstd_message(ret)));
        if (ret != 0) return fail(corrupt_image_text(file_size, truncated_detail));
        if (frame.frameType == ZSTD_skippableFrame) {
            // Its header size is not filled in: magic and length, 4 bytes each.
            offset += 8 + frame.frameContentSize;
            continue;
        }
        if (frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
        total += frame.frameContentSize;
        auto end = skip_blocks(fd, offset + frame.headerSize, file_size);
        if (!end) return fail(std::move(end.error()));
        offset = *end + (frame.checksumFlag ? 4 : 0);
    }
    return total;
}

}  // namespace vessik::backend
