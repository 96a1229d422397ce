// A plain image is read through its descriptor as the page's writer always has; the others go
// through their decoders, which read with pread and leave the descriptor alone. A file named as
// a compressed one whose first bytes are no format's is damaged (its header, or a download cut
// off at the front), not a plain image: written, it would leave a stick that boots nothing.
#include "backend/decode/decoded_image.hpp"

#include <unistd.h>

#include <cerrno>

#include "backend/decode/image_decoder.hpp"
#include "backend/util/system_error.hpp"

namespace vessik::backend {
namespace {

class MappedSource final : public ImageSource {
  public:
    MappedSource(ImageSource& image, const BlockMap& map) : image_(image), map_(map) {}

    Result<std::size_t> read(std::span<char> buffer) override {
        if (range_ == map_.ranges.size()) return 0;
        const auto& range = map_.ranges[range_];
        const std::uint64_t start = map_.offset(range);
        if (position_ < start) {
            auto skipped = image_.skip(start - position_);
            if (!skipped) return fail(std::move(skipped.error()));
            position_ += *skipped;
            if (position_ < start) return 0;  // the image ended first
        }
        const std::uint64_t end = start + map_.length(range);
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - position_));
        auto n = image_.read(buffer.first(want));
        if (!n) return fail(std::move(n.error()));
        position_ += *n;
        if (position_ == end) ++range_;
        return *n;
    }

  private:
    ImageSource& image_;
    const BlockMap& map_;
    std::size_t range_ = 0;
    std::uint64_t position_ = 0;
};

}  // namespace

Result<DecodedImage> decode_image(const ImageFile& image) {
    char head[image_head_size] = {};
    ssize_t n;
    do n = ::pread(image.fd(), head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail("读取失败: " + last_system_error());
    const auto format = detect_image_format(std::string_view(head, static_cast<std::size_t>(n)));
    if (format == ImageFormat::plain && named_as_compressed(image.path()))
        return fail(std::string(damaged_image_text));
    if (format == ImageFormat::plain)
        return DecodedImage{format, image.size(), std::make_unique<ImageFileSource>(image)};
    auto size = recorded_image_size(format, image.fd(), image.size());
    if (!size) return fail(std::move(size.error()));
    auto decoder = make_image_decoder(format, image.fd());
    if (!decoder) return fail(std::move(decoder.error()));
    return DecodedImage{format, *size, std::move(*decoder)};
}

std::unique_ptr<ImageSource> mapped_source(ImageSource& image, const BlockMap& map) {
    return std::make_unique<MappedSource>(image, map);
}

}  // namespace vessik::backend
