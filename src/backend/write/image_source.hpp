// Where the raw copy takes the image's bytes from. The writer's loop only asks for the next
// bytes; an opened image file is one source, and a front end may bring others (a stream that is
// decompressed on the way, say) without touching the loop.
#pragma once

#include <cstddef>
#include <span>

#include "backend/write/image_file.hpp"
#include "backend/util/result.hpp"

namespace vessik::backend {

class ImageSource {
  public:
    virtual ~ImageSource() = default;
    // Fills the start of `buffer` with the next bytes of the image and answers how many; 0 at
    // the end of the image. A failure is the finished text the job ends with.
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Reads an opened image file from where its descriptor stands: "读取失败: " + the system
// error text on a failed read.
class ImageFileSource final : public ImageSource {
  public:
    explicit ImageFileSource(const ImageFile& image) : fd_(image.fd()) {}
    Result<std::size_t> read(std::span<char> buffer) override;

  private:
    int fd_;
};

}  // namespace vessik::backend
