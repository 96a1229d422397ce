// The decoder of each format, for make_image_decoder; each lives in a file of its own.
#pragma once

#include "backend/decode/image_decoder.hpp"

namespace vessik::backend {

Result<std::unique_ptr<ImageDecoder>> make_plain_decoder(int fd);
// xz, lzma or lzip, all three through liblzma.
Result<std::unique_ptr<ImageDecoder>> make_xz_decoder(int fd, ImageFormat format);
Result<std::unique_ptr<ImageDecoder>> make_gzip_decoder(int fd);
Result<std::unique_ptr<ImageDecoder>> make_zstd_decoder(int fd);
Result<std::unique_ptr<ImageDecoder>> make_bzip2_decoder(int fd);

// The uncompressed size the xz index records; the sum of every zstd frame's content size, or
// nothing when one frame does not record it.
Result<std::uint64_t> xz_recorded_size(int fd, std::uint64_t file_size);
Result<std::optional<std::uint64_t>> zstd_recorded_size(int fd, std::uint64_t file_size);
// The size an LZMA header records; nothing where it says "unknown" (written from a pipe).
Result<std::optional<std::uint64_t>> lzma_recorded_size(int fd);

}  // namespace vessik::backend
