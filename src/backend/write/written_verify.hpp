// Verification of what the streaming writer wrote: the range is read back from the medium,
// past every cache, and compared block by block with hashes taken while writing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "backend/decode/image_decoder.hpp"
#include "backend/write/image_stream.hpp"

namespace vessik::backend {

// What was written: `length` bytes from offset 0, the XXH3 hash of each `block` bytes.
struct WrittenImage {
    std::uint64_t length = 0;
    std::size_t block = 0;
    std::vector<std::uint64_t> hashes;
};

// A fresh decoder of the image, to find the first differing byte of a block that failed.
using DecodeAgain = std::function<Result<std::unique_ptr<ImageDecoder>>()>;

// Fails naming the offset of the first byte that differs on the disk.
Outcome verify_written(const Platform& platform, const Disk& target, const WrittenImage& written,
                       const DecodeAgain& decode_again, const StreamReporter& report);

}  // namespace vessik::backend
