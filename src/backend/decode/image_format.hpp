// Which kind of file an image is, told by its first bytes rather than by its name: plain, or
// compressed with xz, gzip, zstd, bzip2, LZMA (the older .lzma format) or lzip.
#pragma once

#include <cstddef>
#include <string_view>

namespace vessik::backend {

enum class ImageFormat { plain, xz, gzip, zstd, bzip2, lzma, lzip };

// How many of a file's first bytes detect_image_format looks at: an LZMA header and the first
// byte of its data.
inline constexpr std::size_t image_head_size = 14;

// The format whose header `head` (the file's first bytes, up to image_head_size) starts with;
// plain when none matches.
ImageFormat detect_image_format(std::string_view head);

// "raw", "xz", "gzip", "zstd", "bzip2", "lzma" or "lzip", as the terminal front end reports it.
std::string_view format_name(ImageFormat format);

// Whether the file's name ends in the suffix of a compressed format (.xz .gz .zst .bz2 .lzma
// .lz, any letter case). Such a file whose content is none of the formats is damaged: written
// as it is, it would put the compressed bytes on the disk.
bool named_as_compressed(std::string_view path);

}  // namespace vessik::backend
