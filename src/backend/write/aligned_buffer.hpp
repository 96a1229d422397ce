// A zero-filled, page-aligned byte buffer: the kernel copies from an aligned source faster,
// and direct I/O accepts nothing else.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace vessik::backend {

struct FreeAligned {
    void operator()(char* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<char[], FreeAligned>;

inline constexpr std::size_t page_alignment = 4096;

// `size` must be a multiple of page_alignment.
inline AlignedBuffer make_aligned_buffer(std::size_t size) {
    AlignedBuffer buffer(static_cast<char*>(std::aligned_alloc(page_alignment, size)));
    if (!buffer) throw std::bad_alloc();
    std::memset(buffer.get(), 0, size);
    return buffer;
}

}  // namespace vessik::backend
