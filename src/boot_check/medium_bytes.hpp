// The bytes of a medium as they will lie on the stick, read at any offset: straight from a
// plain image file, or from a compressed image's decoded stream, which is decoded forward only
// as far as a read asks and kept in a temporary file for reads that go back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backend/util/result.hpp"
#include "backend/write/image_file.hpp"

namespace vessik::boot_check {

class MediumBytes {
  public:
    virtual ~MediumBytes() = default;
    // Fills `buffer` from `offset`; fewer bytes only where the medium ends.
    virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) = 0;
    // The medium's length, where the file or its compressed format tells it.
    virtual std::optional<std::uint64_t> size() const = 0;
    // How many bytes were read from the file (or decoded, for a compressed image) so far.
    virtual std::uint64_t bytes_read() const = 0;
};

// A view of `image` (which must outlive it) as its decoded bytes; the format is told by content.
Result<std::unique_ptr<MediumBytes>> open_medium_bytes(const backend::ImageFile& image);

// Exactly `length` bytes at `offset`, or the damaged-structure text naming `structure` when
// the medium ends first. `length` is the caller's bound; it must be checked before asking.
Result<std::vector<std::byte>> read_exact(MediumBytes& bytes, std::uint64_t offset,
                                          std::size_t length, std::string_view structure);

// "镜像结构损坏（NAME）": a structure the firmware would read is cut short or inconsistent.
std::string damaged_text(std::string_view structure);

// Little-endian fields of on-disk structures.
inline std::uint16_t le16(std::span<const std::byte> b, std::size_t at) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) |
                                      std::to_integer<unsigned>(b[at + 1]) << 8);
}
inline std::uint32_t le32(std::span<const std::byte> b, std::size_t at) {
    return le16(b, at) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}
inline std::uint64_t le64(std::span<const std::byte> b, std::size_t at) {
    return le32(b, at) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}
inline std::uint8_t u8(std::span<const std::byte> b, std::size_t at) {
    return std::to_integer<std::uint8_t>(b[at]);
}

}  // namespace vessik::boot_check
