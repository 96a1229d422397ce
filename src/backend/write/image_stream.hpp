// write_image_stream: the terminal front end's raw writer. Besides what the page's writer does,
// it decompresses xz, gzip, zstd and bzip2 images on the fly, overlapping decoding with
// writing, and can read the written range back from the medium to verify it. It reports to a
// callback on the calling thread instead of a job's channel, with byte counts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "backend/platform/disk.hpp"
#include "backend/write/event.hpp"
#include "backend/decode/image_format.hpp"
#include "backend/platform/platform.hpp"
#include "backend/write/status_texts.hpp"

namespace vessik::backend {

// What the image is, known before anything is written.
struct ImageFacts {
    ImageFormat format;
    std::uint64_t file_size;
    std::optional<std::uint64_t> image_size;  // decompressed, where the file records it
};
// Bytes of the image written so far (decompressed), of `total` when known.
struct WriteProgress {
    std::uint64_t bytes;
    std::optional<std::uint64_t> total;
};
struct VerifyProgress {
    std::uint64_t bytes;
    std::uint64_t total;
};
using StreamReport = std::variant<ImageFacts, WriteProgress, Status, VerifyProgress>;
using StreamReporter = std::function<void(const StreamReport&)>;

struct StreamOptions {
    bool verify = false;
};

inline constexpr std::string_view flushing_text = status_flushing;
inline constexpr std::string_view verifying_text = "正在从 U 盘读回数据校验……";

// Checks as the page's writer does (with the decompressed size, where recorded, against the
// disk), unmounts, writes the image decompressed from offset 0, flushes and, if asked,
// verifies. The first failure's finished text.
Outcome write_image_stream(const Platform& platform, const std::string& image, const Disk& target,
                           const StreamOptions& options, const StreamReporter& report);

}  // namespace vessik::backend
