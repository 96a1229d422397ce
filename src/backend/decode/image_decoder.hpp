// decode/: telling an image's format by its content and turning its bytes into the disk's bytes.
//
// Produces an image's bytes from its open file, decompressing on the way where the file is
// compressed. Decoders read with pread from their own offset, so several may share one open
// file: the writer decodes once to write, and once more to find a byte that failed to verify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/decode/image_format.hpp"
#include "backend/util/result.hpp"
#include "backend/write/image_source.hpp"

namespace vessik::backend {

// A decoder is an ImageSource: read gives the image's next bytes, 0 once all of it has been
// produced; a corrupt or cut-short file fails with corrupt_image_text, naming the offset in
// the file.
using ImageDecoder = ImageSource;

// A decoder for `format` reading `fd` from its start.
Result<std::unique_ptr<ImageDecoder>> make_image_decoder(ImageFormat format, int fd);

// Reads until `capacity` bytes or the end of the image.
Result<std::size_t> read_full(ImageSource& source, char* buffer, std::size_t capacity);

// The image's size once decompressed, where the file records it (plain: the file's size; xz:
// its index; zstd: every frame's content size). Nothing when the format does not say (gzip,
// bzip2, a zstd frame written from a pipe).
Result<std::optional<std::uint64_t>> recorded_image_size(ImageFormat format, int fd,
                                                         std::uint64_t file_size);

// "镜像解压失败（压缩文件偏移 N 字节）: " + what the library said.
std::string corrupt_image_text(std::uint64_t offset, std::string_view detail);

// The most memory a decoder may take. Far above what real images need (xz -9e: a 64 MiB
// dictionary; zstd: 128 MiB windows, zstd's own default limit), so a file whose headers ask
// for more is refused before the memory is taken rather than exhausting the machine.
inline constexpr std::uint64_t xz_memory_limit = std::uint64_t{1} << 30;
inline constexpr unsigned zstd_window_log_max = 27;

// "镜像解压失败: 解压此镜像所需的内存超过 N MiB 的上限（压缩时所用的字典或窗口过大）".
std::string memory_limit_text(std::uint64_t limit);

// What a decoder says when the file ends inside a compressed stream.
inline constexpr std::string_view truncated_detail = "unexpected end of compressed data";

}  // namespace vessik::backend
