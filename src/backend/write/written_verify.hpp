// Verification of what the writer wrote: each stretch written is read back from the medium,
// past every cache, and compared piece by piece with hashes taken from the very bytes that were
// handed to the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "backend/platform/disk.hpp"
#include "backend/platform/platform.hpp"
#include "backend/util/result.hpp"

namespace vessik::backend {

// Hashes cover this many bytes each: small enough to say where a disk went wrong, large enough
// that the hashes of a whole disk stay a few megabytes.
inline constexpr std::size_t verify_piece = 64 << 10;

// Where the image went on the disk, as written: stretches of at most one chunk, in order, and
// the XXH3 hash of each verify_piece bytes of every stretch (the last piece may be short).
class WrittenExtents {
  public:
    void add(std::uint64_t offset, const char* data, std::size_t length);
    std::uint64_t total() const { return total_; }

    struct Extent {
        std::uint64_t offset;
        std::size_t length;
        std::size_t first_hash;
    };
    const std::vector<Extent>& extents() const { return extents_; }
    const std::vector<std::uint64_t>& hashes() const { return hashes_; }

  private:
    std::vector<Extent> extents_;
    std::vector<std::uint64_t> hashes_;
    std::uint64_t total_ = 0;
};

// Reads every extent of `target` back and compares. `largest` bounds an extent's length. Fails
// naming the start of the first piece that differs; `report` gets the bytes verified so far.
Outcome verify_written(int device, const WrittenExtents& written, std::size_t largest,
                       const std::function<void(std::uint64_t)>& report);

}  // namespace vessik::backend
