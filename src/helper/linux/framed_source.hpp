// The decoded image as the front end sends it to the helper after the request: frames of a
// 32-bit little-endian length and that many bytes, ended by a frame of length 0. A pipe that
// ends before that frame means the front end stopped (its decoder failed, or it was ended): the
// image is then incomplete, whatever its size was announced to be. A frame that would carry the
// image past its announced size fails the read before any of its bytes is handed out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/write/image_source.hpp"
#include "core/helper_protocol.hpp"

namespace vessik::helper {

class FramedSource final : public backend::ImageSource {
  public:
    // `already` holds the bytes read past the request line; `size`, when known, is the image's
    // announced size.
    FramedSource(int fd, std::string already, std::optional<std::uint64_t> size = std::nullopt)
        : fd_(fd), pending_(std::move(already)), size_(size) {}
    Result<std::size_t> read(std::span<char> buffer) override;

  private:
    // Up to `length` bytes into `out`, from what was read ahead first; 0 at the pipe's end.
    Result<std::size_t> take(char* out, std::size_t length);

    int fd_;
    std::string pending_;
    std::size_t pending_at_ = 0;
    std::optional<std::uint64_t> size_;
    std::uint64_t announced_ = 0;  // the frames' lengths so far
    std::uint32_t left_ = 0;       // bytes of the current frame not yet handed out
    bool ended_ = false;
};

}  // namespace vessik::helper
