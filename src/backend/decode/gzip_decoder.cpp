// gzip through zlib. A file of several members (pigz, cat a.gz b.gz) is one image, as for
// `gzip -d`; zeros after the last member are padding (a tape's or a block device's), which
// `gzip -d` accepts too; anything else after a member that is not another member is corrupt
// data.
#include <zlib.h>

#include <atomic>

#include "backend/decode/compressed_input.hpp"
#include "backend/decode/decoders.hpp"

namespace vessik::backend {
namespace {

constexpr std::string_view garbage_detail = "gzip: trailing garbage after the padding";

class GzipDecoder final : public ImageDecoder {
  public:
    explicit GzipDecoder(int fd) : input_(fd) {}
    std::optional<std::uint64_t> file_taken() const override {
        return taken_.load(std::memory_order_relaxed);
    }
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;
    ~GzipDecoder() override {
        if (started_) inflateEnd(&z_);
    }

    bool start() {
        started_ = inflateInit2(&z_, 15 + 16) == Z_OK;  // gzip wrapper only
        return started_;
    }

    Result<std::size_t> read(std::span<char> out) override {
        char* const buffer = out.data();
        const std::size_t capacity = out.size();
        z_.next_out = reinterpret_cast<Bytef*>(buffer);
        z_.avail_out = static_cast<uInt>(capacity);
        while (z_.avail_out > 0) {
            if (z_.avail_in == 0 && !input_.ended()) {
                auto piece = input_.next();
                taken_.store(input_.end_offset(), std::memory_order_relaxed);
                if (!piece) return fail(std::move(piece.error()));
                z_.next_in = const_cast<Bytef*>(piece->data());
                z_.avail_in = static_cast<uInt>(piece->size());
            }
            if (member_ended_) {
                if (z_.avail_in == 0) {
                    if (input_.ended()) break;
                    continue;
                }
                if (*z_.next_in == 0) {
                    auto zeros = input_.rest_is_zeros(z_.next_in, z_.avail_in);
                    taken_.store(input_.end_offset(), std::memory_order_relaxed);
                    if (!zeros) return fail(std::move(zeros.error()));
                    if (*zeros) break;
                    return fail(corrupt_image_text(input_.offset_of(z_.next_in), garbage_detail));
                }
                inflateReset(&z_);
                member_ended_ = false;
            }
            const uInt out_before = z_.avail_out;
            const uInt in_before = z_.avail_in;
            const int ret = inflate(&z_, Z_NO_FLUSH);
            if (ret == Z_STREAM_END) {
                member_ended_ = true;
                continue;
            }
            const bool stuck = z_.avail_out == out_before && z_.avail_in == in_before;
            if ((ret == Z_OK || ret == Z_BUF_ERROR) && stuck && input_.ended())
                return fail(corrupt_image_text(input_.end_offset(), truncated_detail));
            if (ret == Z_OK || ret == Z_BUF_ERROR) continue;
            const std::string detail =
                std::string("gzip: ") + (z_.msg ? z_.msg : "compressed data is corrupt");
            return fail(corrupt_image_text(input_.offset_of(z_.next_in), detail));
        }
        return capacity - z_.avail_out;
    }

  private:
    z_stream z_{};
    CompressedInput input_;
    std::atomic<std::uint64_t> taken_{0};
    bool started_ = false;
    bool member_ended_ = false;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> make_gzip_decoder(int fd) {
    auto decoder = std::make_unique<GzipDecoder>(fd);
    if (!decoder->start()) return fail(corrupt_image_text(0, "gzip: memory allocation failed"));
    return decoder;
}

}  // namespace vessik::backend
