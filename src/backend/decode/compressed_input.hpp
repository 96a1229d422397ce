// The compressed file as a sequence of pieces read with pread, each piece's pointers valid
// until the next one is read; offsets of any position in the latest piece, for error texts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "backend/util/result.hpp"

namespace vessik::backend {

class CompressedInput {
  public:
    explicit CompressedInput(int fd, std::uint64_t start = 0, std::size_t piece = 1 << 20)
        : fd_(fd), next_offset_(start), base_(start), buffer_(piece) {}

    // The piece after the previous one; empty at the end of the file. "读取失败: " + the
    // system error text when reading fails.
    Result<std::span<const unsigned char>> next();

    // The file offset of `position`, which points into the latest piece or just past it.
    std::uint64_t offset_of(const void* position) const {
        return base_ + static_cast<std::uint64_t>(static_cast<const unsigned char*>(position) -
                                                  buffer_.data());
    }
    bool ended() const { return ended_; }

    // After a stream's end, with `next` and `avail` the decoder's view of the latest piece:
    // whether nothing but zeros follows to the end of the file, as tape or block padding
    // leaves it. Reads on as far as it must; `next` is left at the first other byte.
    template <class Byte, class Count>
    Result<bool> rest_is_zeros(Byte*& next, Count& avail) {
        for (;;) {
            for (; avail > 0; ++next, --avail)
                if (*next != 0) return false;
            if (ended_) return true;
            auto piece = this->next();
            if (!piece) return fail(std::move(piece.error()));
            next = reinterpret_cast<Byte*>(const_cast<unsigned char*>(piece->data()));
            avail = static_cast<Count>(piece->size());
        }
    }
    std::uint64_t end_offset() const { return next_offset_; }

  private:
    int fd_;
    std::uint64_t next_offset_;
    std::uint64_t base_;
    std::vector<unsigned char> buffer_;
    bool ended_ = false;
};

}  // namespace vessik::backend
