// Which kind of file an image is, told by its first bytes rather than by its name: plain, or
// compressed with xz, gzip, zstd or bzip2.
#pragma once

#include <string_view>

namespace vessik::backend {

enum class ImageFormat { plain, xz, gzip, zstd, bzip2 };

// The format whose magic bytes `head` (the file's first bytes, up to 6) starts with; plain when
// none matches.
ImageFormat detect_image_format(std::string_view head);

// "raw", "xz", "gzip", "zstd" or "bzip2", as the terminal front end reports it.
std::string_view format_name(ImageFormat format);

}  // namespace vessik::backend
