// xz through liblzma's multi-threaded decoder: files made by `xz -T0` hold many blocks, which
// it decodes on every core. Concatenated streams are read as one image, as `xz -d` does.
// liblzma also reads the two older formats of the same coder: LZMA (`lzma`, `xz
// --format=lzma`), one stream, and lzip, whose members are read as one image as `lzip -d`
// does, bytes after the last member left alone as `lzip -d` leaves them; both in one thread,
// under the same memory limit as xz.
#include <lzma.h>

#include <algorithm>
#include <string>

#include "backend/decode/compressed_input.hpp"
#include "backend/decode/decoders.hpp"

namespace vessik::backend {
namespace {

// The texts `xz` itself prints for these results, after the format's name.
std::string xz_message(lzma_ret ret, ImageFormat format = ImageFormat::xz) {
    const auto text = [&]() -> std::string_view {
        switch (ret) {
            case LZMA_MEM_ERROR:
                return "memory allocation failed";
            case LZMA_MEMLIMIT_ERROR:
                return "memory usage limit reached";
            case LZMA_FORMAT_ERROR:
                return "file format not recognized";
            case LZMA_OPTIONS_ERROR:
                return "unsupported options";
            case LZMA_DATA_ERROR:
                return "compressed data is corrupt";
            case LZMA_BUF_ERROR:
                return "unexpected end of input";
            default:
                return "internal error";
        }
    }();
    return std::string(format_name(format)) + ": " + std::string(text);
}

struct LzmaStream {
    lzma_stream stream = LZMA_STREAM_INIT;
    LzmaStream() = default;
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    ~LzmaStream() { lzma_end(&stream); }
};

class XzDecoder final : public ImageDecoder {
  public:
    XzDecoder(int fd, ImageFormat format) : input_(fd), format_(format) {}

    lzma_ret start() {
        if (format_ == ImageFormat::lzma) return lzma_alone_decoder(&lzma_.stream, xz_memory_limit);
        if (format_ == ImageFormat::lzip)
            return lzma_lzip_decoder(&lzma_.stream, xz_memory_limit, LZMA_CONCATENATED);
        lzma_mt options{};
        options.flags = LZMA_CONCATENATED;
        options.threads = std::max<std::uint32_t>(1, lzma_cputhreads());
        // Like xz: threads only while they fit in a quarter of the memory. Fewer threads are
        // the answer to a tight limit; only a stream that needs more than the limit even in
        // one thread (a dictionary far beyond any preset) is refused. liblzma caps the
        // threading limit at the stop limit, so the stop limit is also what several threads
        // may take together: at 1 GiB a -9 image (about 300 MiB a thread with its blocks'
        // buffers) still decodes on three threads, the default -6 on every core.
        options.memlimit_threading =
            std::clamp<std::uint64_t>(lzma_physmem() / 4, 64u << 20, xz_memory_limit);
        options.memlimit_stop = xz_memory_limit;
        return lzma_stream_decoder_mt(&lzma_.stream, &options);
    }

    Result<std::size_t> read(std::span<char> out) override {
        char* const buffer = out.data();
        const std::size_t capacity = out.size();
        if (finished_) return 0;
        lzma_stream& s = lzma_.stream;
        s.next_out = reinterpret_cast<std::uint8_t*>(buffer);
        s.avail_out = capacity;
        while (s.avail_out > 0) {
            if (s.avail_in == 0 && !input_.ended()) {
                auto piece = input_.next();
                if (!piece) return fail(std::move(piece.error()));
                s.next_in = piece->data();
                s.avail_in = piece->size();
            }
            const lzma_ret ret = lzma_code(&s, input_.ended() ? LZMA_FINISH : LZMA_RUN);
            if (ret == LZMA_STREAM_END) {
                finished_ = true;
                break;
            }
            if (ret == LZMA_BUF_ERROR && input_.ended())
                return fail(corrupt_image_text(input_.end_offset(), truncated_detail));
            if (ret == LZMA_MEMLIMIT_ERROR) return fail(memory_limit_text(xz_memory_limit));
            if (ret != LZMA_OK)
                return fail(corrupt_image_text(s.total_in, xz_message(ret, format_)));
        }
        return capacity - s.avail_out;
    }

  private:
    LzmaStream lzma_;
    CompressedInput input_;
    ImageFormat format_;
    bool finished_ = false;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> make_xz_decoder(int fd, ImageFormat format) {
    auto decoder = std::make_unique<XzDecoder>(fd, format);
    if (const lzma_ret ret = decoder->start(); ret != LZMA_OK)
        return fail(corrupt_image_text(0, xz_message(ret, format)));
    return decoder;
}

// liblzma's file-info decoder reads the stream footers and indexes from the end, asking for
// the positions it needs, without decoding any data.
Result<std::uint64_t> xz_recorded_size(int fd, std::uint64_t file_size) {
    LzmaStream lzma;
    lzma_index* index = nullptr;
    lzma_ret ret = lzma_file_info_decoder(&lzma.stream, &index, UINT64_MAX, file_size);
    if (ret != LZMA_OK) return fail(corrupt_image_text(0, xz_message(ret)));
    CompressedInput input(fd, 0, 64 << 10);
    for (;;) {
        if (lzma.stream.avail_in == 0) {
            auto piece = input.next();
            if (!piece) return fail(std::move(piece.error()));
            lzma.stream.next_in = piece->data();
            lzma.stream.avail_in = piece->size();
        }
        ret = lzma_code(&lzma.stream, LZMA_RUN);
        if (ret == LZMA_SEEK_NEEDED) {
            input = CompressedInput(fd, lzma.stream.seek_pos, 64 << 10);
            lzma.stream.avail_in = 0;
            continue;
        }
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK)
            return fail(corrupt_image_text(input.offset_of(lzma.stream.next_in), xz_message(ret)));
    }
    const std::uint64_t size = lzma_index_uncompressed_size(index);
    lzma_index_end(index, nullptr);
    return size;
}

Result<std::optional<std::uint64_t>> lzma_recorded_size(int fd) {
    CompressedInput input(fd, 0, image_head_size);
    auto head = input.next();
    if (!head) return fail(std::move(head.error()));
    if (head->size() < 13) return fail(corrupt_image_text(head->size(), truncated_detail));
    std::uint64_t size = 0;
    for (std::size_t i = 13; i > 5; --i) size = (size << 8) | (*head)[i - 1];
    if (size == UINT64_MAX) return std::nullopt;
    return size;
}

}  // namespace vessik::backend
