// bzip2 through libbz2. A file of several streams (pbzip2, cat a.bz2 b.bz2) is one image, as
// for `bzip2 -d`; zeros after the last stream are padding, which `bzip2 -d` accepts too;
// anything else after a stream that is not another stream is corrupt data.
#include <bzlib.h>

#include <atomic>

#include "backend/decode/compressed_input.hpp"
#include "backend/decode/decoders.hpp"

namespace vessik::backend {
namespace {

std::string_view bzip2_message(int ret) {
    switch (ret) {
        case BZ_MEM_ERROR:
            return "bzip2: memory allocation failed";
        case BZ_DATA_ERROR_MAGIC:
            return "bzip2: not bzip2 data";
        case BZ_DATA_ERROR:
            return "bzip2: compressed data is corrupt";
        default:
            return "bzip2: internal error";
    }
}

class Bzip2Decoder final : public ImageDecoder {
  public:
    explicit Bzip2Decoder(int fd) : input_(fd) {}
    std::optional<std::uint64_t> file_taken() const override {
        return taken_.load(std::memory_order_relaxed);
    }
    Bzip2Decoder(const Bzip2Decoder&) = delete;
    Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;
    ~Bzip2Decoder() override {
        if (started_) BZ2_bzDecompressEnd(&s_);
    }

    int start() {
        const int ret = BZ2_bzDecompressInit(&s_, 0, 0);
        started_ = ret == BZ_OK;
        return ret;
    }

    Result<std::size_t> read(std::span<char> out) override {
        char* const buffer = out.data();
        const std::size_t capacity = out.size();
        s_.next_out = buffer;
        s_.avail_out = static_cast<unsigned>(capacity);
        while (s_.avail_out > 0) {
            if (s_.avail_in == 0 && !input_.ended()) {
                auto piece = input_.next();
                taken_.store(input_.end_offset(), std::memory_order_relaxed);
                if (!piece) return fail(std::move(piece.error()));
                s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(piece->data()));
                s_.avail_in = static_cast<unsigned>(piece->size());
            }
            if (stream_ended_) {
                if (s_.avail_in == 0) {
                    if (input_.ended()) break;
                    continue;
                }
                if (*s_.next_in == 0) {
                    auto zeros = input_.rest_is_zeros(s_.next_in, s_.avail_in);
                    taken_.store(input_.end_offset(), std::memory_order_relaxed);
                    if (!zeros) return fail(std::move(zeros.error()));
                    if (*zeros) break;
                    return fail(corrupt_image_text(input_.offset_of(s_.next_in),
                                                   "bzip2: trailing garbage after the padding"));
                }
                if (auto restarted = restart(); !restarted) return fail(restarted.error());
            }
            const unsigned out_before = s_.avail_out;
            const unsigned in_before = s_.avail_in;
            const int ret = BZ2_bzDecompress(&s_);
            if (ret == BZ_STREAM_END) {
                stream_ended_ = true;
                continue;
            }
            if (ret != BZ_OK)
                return fail(corrupt_image_text(input_.offset_of(s_.next_in), bzip2_message(ret)));
            if (s_.avail_out == out_before && s_.avail_in == in_before && input_.ended())
                return fail(corrupt_image_text(input_.end_offset(), truncated_detail));
        }
        return capacity - s_.avail_out;
    }

  private:
    // A new stream follows: libbz2 has no reset, so end and start again, keeping the input.
    Outcome restart() {
        char* next_in = s_.next_in;
        const unsigned avail_in = s_.avail_in;
        char* next_out = s_.next_out;
        const unsigned avail_out = s_.avail_out;
        BZ2_bzDecompressEnd(&s_);
        started_ = false;
        s_ = bz_stream{};
        if (const int ret = start(); ret != BZ_OK)
            return fail(corrupt_image_text(input_.offset_of(next_in), bzip2_message(ret)));
        s_.next_in = next_in;
        s_.avail_in = avail_in;
        s_.next_out = next_out;
        s_.avail_out = avail_out;
        stream_ended_ = false;
        return {};
    }

    bz_stream s_{};
    CompressedInput input_;
    std::atomic<std::uint64_t> taken_{0};
    bool started_ = false;
    bool stream_ended_ = false;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> make_bzip2_decoder(int fd) {
    auto decoder = std::make_unique<Bzip2Decoder>(fd);
    if (const int ret = decoder->start(); ret != BZ_OK)
        return fail(corrupt_image_text(0, bzip2_message(ret)));
    return decoder;
}

}  // namespace vessik::backend
