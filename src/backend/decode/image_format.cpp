// Headers of the compressed formats. A zstd file may open with a skippable frame
// (0x184D2A50..5F, little endian) as well as a data frame. The LZMA format of the `lzma` tool
// has no magic bytes: its 13-byte header (properties, dictionary size, decompressed size) is
// recognised by values only real encoders write, and the range coder's first byte, always 0.
#include "backend/decode/image_format.hpp"

#include <cstdint>

namespace vessik::backend {
namespace {

std::uint64_t little_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i > 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
    return value;
}

// lc + lp * 9 + pb * 45 with lc <= 8, lp <= 4, pb <= 4; a dictionary of 2^n or 2^n + 2^(n-1)
// bytes from 4 KiB up (what the encoders write; a plain image's zeros are no dictionary); a
// decompressed size that is unknown (all ones) or below 256 GiB, as liblzma itself checks.
bool is_lzma_header(std::string_view head) {
    if (head.size() < 14) return false;
    if (static_cast<unsigned char>(head[0]) > 224) return false;
    const auto dictionary = static_cast<std::uint32_t>(little_endian(head.substr(1, 4)));
    if (dictionary != UINT32_MAX) {
        if (dictionary < 4096) return false;
        std::uint32_t top = dictionary;
        while (top & (top - 1)) top &= top - 1;  // the highest bit alone
        if (dictionary != top && dictionary != top + (top >> 1)) return false;
    }
    const std::uint64_t size = little_endian(head.substr(5, 8));
    if (size != UINT64_MAX && size >= (std::uint64_t{1} << 38)) return false;
    return head[13] == 0;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    text.remove_prefix(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

}  // namespace

ImageFormat detect_image_format(std::string_view head) {
    using namespace std::string_view_literals;
    if (head.starts_with("\xFD"
                         "7zXZ\0"sv))
        return ImageFormat::xz;
    // Deflate (8) is the only method gzip has, and the flags' top three bits are reserved:
    // the two magic bytes alone open one raw image in 65536.
    if (head.starts_with("\x1F\x8B\x08"sv) &&
        (head.size() < 4 || (static_cast<unsigned char>(head[3]) & 0xE0) == 0))
        return ImageFormat::gzip;
    if (head.starts_with("\x28\xB5\x2F\xFD"sv)) return ImageFormat::zstd;
    if (head.size() >= 4 && (static_cast<unsigned char>(head[0]) & 0xF0) == 0x50 &&
        head.substr(1, 3) == "\x2A\x4D\x18"sv)
        return ImageFormat::zstd;
    if (head.size() >= 4 && head.starts_with("BZh") && head[3] >= '1' && head[3] <= '9')
        return ImageFormat::bzip2;
    if (head.starts_with("LZIP"sv)) return ImageFormat::lzip;
    if (is_lzma_header(head)) return ImageFormat::lzma;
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
        case ImageFormat::lzma:
            return "lzma";
        case ImageFormat::lzip:
            return "lzip";
        case ImageFormat::plain:
            break;
    }
    return "raw";
}

bool named_as_compressed(std::string_view path) {
    for (std::string_view suffix : {".xz", ".gz", ".zst", ".bz2", ".lzma", ".lz"})
        if (ends_with_ignoring_case(path, suffix)) return true;
    return false;
}

}  // namespace vessik::backend
