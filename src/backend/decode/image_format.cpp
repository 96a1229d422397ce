// Magic bytes of the compressed formats. A zstd file may open with a skippable frame
// (0x184D2A50..5F, little endian) as well as a data frame.
#include "backend/decode/image_format.hpp"

namespace vessik::backend {

ImageFormat detect_image_format(std::string_view head) {
    using namespace std::string_view_literals;
    if (head.starts_with("\xFD"
                         "7zXZ\0"sv))
        return ImageFormat::xz;
    if (head.starts_with("\x1F\x8B"sv)) return ImageFormat::gzip;
    if (head.starts_with("\x28\xB5\x2F\xFD"sv)) return ImageFormat::zstd;
    if (head.size() >= 4 && (static_cast<unsigned char>(head[0]) & 0xF0) == 0x50 &&
        head.substr(1, 3) == "\x2A\x4D\x18"sv)
        return ImageFormat::zstd;
    if (head.size() >= 4 && head.starts_with("BZh") && head[3] >= '1' && head[3] <= '9')
        return ImageFormat::bzip2;
    return ImageFormat::plain;
}

std::string_view format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::xz:
            return "xz";
        case ImageFormat::gzip:
            return "gzip";
        case ImageFormat::zstd:
            return "zstd";
        case ImageFormat::bzip2:
            return "bzip2";
        case ImageFormat::plain:
            break;
    }
    return "raw";
}

}  // namespace vessik::backend
