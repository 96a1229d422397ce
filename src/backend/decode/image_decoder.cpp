// The plain decoder and the choice of decoder by format. A plain image is read as it is.
#include "backend/decode/image_decoder.hpp"

#include <unistd.h>

#include <cerrno>

#include "backend/decode/decoders.hpp"
#include "backend/util/system_error.hpp"

namespace vessik::backend {
namespace {

class PlainDecoder final : public ImageDecoder {
  public:
    explicit PlainDecoder(int fd) : fd_(fd) {}
    Result<std::size_t> read(std::span<char> out) override {
        char* const buffer = out.data();
        const std::size_t capacity = out.size();
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer, capacity, static_cast<off_t>(offset_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail("读取失败: " + last_system_error());
            offset_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
    }

  private:
    int fd_;
    std::uint64_t offset_ = 0;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> make_plain_decoder(int fd) {
    return std::make_unique<PlainDecoder>(fd);
}

Result<std::unique_ptr<ImageDecoder>> make_image_decoder(ImageFormat format, int fd) {
    switch (format) {
        case ImageFormat::xz:
        case ImageFormat::lzma:
        case ImageFormat::lzip:
            return make_xz_decoder(fd, format);
        case ImageFormat::gzip:
            return make_gzip_decoder(fd);
        case ImageFormat::zstd:
            return make_zstd_decoder(fd);
        case ImageFormat::bzip2:
            return make_bzip2_decoder(fd);
        case ImageFormat::plain:
            break;
    }
    return make_plain_decoder(fd);
}

Result<std::size_t> read_full(ImageSource& source, char* buffer, std::size_t capacity) {
    std::size_t filled = 0;
    while (filled < capacity) {
        auto n = source.read({buffer + filled, capacity - filled});
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        filled += *n;
    }
    return filled;
}

Result<std::optional<std::uint64_t>> recorded_image_size(ImageFormat format, int fd,
                                                         std::uint64_t file_size) {
    switch (format) {
        case ImageFormat::plain:
            return file_size;
        case ImageFormat::xz: {
            auto size = xz_recorded_size(fd, file_size);
            if (!size) return fail(std::move(size.error()));
            return *size;
        }
        case ImageFormat::zstd:
            return zstd_recorded_size(fd, file_size);
        case ImageFormat::lzma:
            return lzma_recorded_size(fd);
        case ImageFormat::lzip:
        case ImageFormat::gzip:
        case ImageFormat::bzip2:
            break;
    }
    return std::nullopt;
}

std::string corrupt_image_text(std::uint64_t offset, std::string_view detail) {
    return "镜像解压失败（压缩文件偏移 " + std::to_string(offset) +
           " 字节）: " + std::string(detail);
}

std::string memory_limit_text(std::uint64_t limit) {
    return "镜像解压失败: 解压此镜像所需的内存超过 " + std::to_string(limit >> 20) +
           " MiB 的上限（压缩时所用的字典或窗口过大）";
}

}  // namespace vessik::backend
