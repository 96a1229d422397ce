// An opened image as the writer takes it: its bytes decompressed on the way where its content
// says it is compressed (never its name), and its size once decoded where the file records it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "backend/decode/image_format.hpp"
#include "backend/util/result.hpp"
#include "backend/write/block_map.hpp"
#include "backend/write/image_file.hpp"
#include "backend/write/image_source.hpp"

namespace vessik::backend {

struct DecodedImage {
    ImageFormat format;
    std::optional<std::uint64_t> size;  // decompressed; nothing for gzip and bzip2
    std::unique_ptr<ImageSource> source;
};

// What decode_image says of a file named as compressed whose content is no known format.
inline constexpr std::string_view damaged_image_text =
    "镜像文件已损坏：文件名表明它是压缩文件，但内容不是任何可识别的压缩格式";

// Tells the format by the first bytes of `image` and gives a source of its decoded bytes,
// reading the open file (which must outlive it) from its start. damaged_image_text for a file
// named .xz .gz .zst .bz2 .lzma or .lz whose content is none of the formats.
Result<DecodedImage> decode_image(const ImageFile& image);

// Only the mapped bytes of `image`, range after range: the bytes between the ranges are passed
// over without being handed out. `map` and `image` must outlive it.
std::unique_ptr<ImageSource> mapped_source(ImageSource& image, const BlockMap& map);

}  // namespace vessik::backend
