// Where the raw copy takes the image's bytes from. The writer's loop only asks for the next
// bytes; an opened image file is one source, a stream decompressed on the way another, and the
// privileged helper reads one from a pipe, without touching the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "backend/util/result.hpp"
#include "backend/write/image_file.hpp"

namespace vessik::backend {

class ImageSource {
  public:
    virtual ~ImageSource() = default;
    // Fills the start of `buffer` with the next bytes of the image and answers how many; 0 at
    // the end of the image. A failure is the finished text the job ends with.
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;
    // Passes over the next `length` bytes without handing them out; how many there were (fewer
    // at the end of the image). The default reads them and drops them.
    virtual Result<std::uint64_t> skip(std::uint64_t length);
    // How much of its file a source that decodes on the way has taken in so far: the share of
    // the work done where the decoded size is not known ahead. Safe to ask from any thread.
    virtual std::optional<std::uint64_t> file_taken() const { return std::nullopt; }
};

// Reads an opened image file from where its descriptor stands: "读取失败: " + the system
// error text on a failed read.
class ImageFileSource final : public ImageSource {
  public:
    explicit ImageFileSource(const ImageFile& image) : fd_(image.fd()), size_(image.size()) {}
    Result<std::size_t> read(std::span<char> buffer) override;
    // Moves the descriptor instead of reading.
    Result<std::uint64_t> skip(std::uint64_t length) override;

  private:
    int fd_;
    std::uint64_t size_;
};

}  // namespace vessik::backend
