// A plain image is read with pread, bounded by its size. A compressed one is decoded forward
// on demand into an unlinked temporary file, written sparsely (all-zero pieces stay holes), so
// a read that goes back costs no second decoding and the temporary file takes no more disk
// than the decoded data that is not zero.
#include "boot_check/medium_bytes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/decode/image_decoder.hpp"
#include "backend/decode/image_format.hpp"
#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::boot_check {
namespace {

// Repeats pread until the buffer is full or the file ends, so a short count means end of file.
// pread leaves the descriptor's position alone, so looking at the first bytes in open_medium_bytes
// does not move it for the decoder.
Result<std::size_t> pread_full(int fd, std::uint64_t offset, std::span<std::byte> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("读取失败: " + backend::last_system_error());
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

class FileBytes final : public MediumBytes {
  public:
    FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        // This check also keeps `size_ - offset` below from wrapping around.
        if (offset >= size_) return 0;
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
        auto n = pread_full(fd_, offset, buffer.first(want));
        // Reading the same range twice counts twice here, unlike in DecodedBytes, where only
        // decoding counts.
        if (n) read_ += *n;
        return n;
    }
    std::optional<std::uint64_t> size() const override { return size_; }
    std::uint64_t bytes_read() const override { return read_; }

  private:
    // Borrowed from the image file and not closed here, which is why the image must outlive this
    // object.
    int fd_;
    std::uint64_t size_;
    std::uint64_t read_ = 0;
};

// `decoded_` is both the number of bytes taken from the decoder and the length of the cache file.
// Reads below it are served from the cache; reads beyond it first move it forward through
// decode_to.
class DecodedBytes final : public MediumBytes {
  public:
    DecodedBytes(std::unique_ptr<backend::ImageDecoder> decoder, std::optional<std::uint64_t> size,
                 backend::UniqueFd cache)
        : decoder_(std::move(decoder)), size_(size), cache_(std::move(cache)) {}

    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        // Past the size the format records there is nothing to decode for.
        const auto known = size();
        if (known && offset >= *known) return 0;
        // Clipping to the known size keeps a read near the end from asking the decoder for bytes
        // past it.
        if (known) buffer = buffer.first(std::min<std::uint64_t>(buffer.size(), *known - offset));
        if (auto decoded = decode_to(offset + buffer.size()); !decoded)
            return fail(std::move(decoded.error()));
        // The stream may end before `offset` when the size was unknown or recorded too large.
        if (offset >= decoded_) return 0;
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), decoded_ - offset));
        auto n = pread_full(cache_.get(), offset, buffer.first(want));
        if (n && *n < want) std::fill(buffer.begin() + *n, buffer.begin() + want, std::byte{0});
        if (n) return want;  // the rest of the cache is a hole, hence zeros
        return n;
    }
    // Once the stream has ended, the length really decoded takes the place of the recorded one.
    std::optional<std::uint64_t> size() const override {
        return ended_ ? std::optional(decoded_) : size_;
    }
    std::uint64_t bytes_read() const override { return decoded_; }

  private:
    // Decodes forward until `end` bytes are in the cache or the stream ends.
    Outcome decode_to(std::uint64_t end) {
        std::vector<char> piece;
        // Whole pieces are decoded, so the cache may run past `end`. If a 512-byte read at offset
        // 0 gets a full 1 MiB piece, later reads within that first MiB need no decoding.
        while (!ended_ && decoded_ < end) {
            piece.resize(piece_size);
            auto n = decoder_->read(piece);
            if (!n) return fail(std::move(n.error()));
            if (*n == 0) {
                ended_ = true;
                break;
            }
            const std::span<const char> got(piece.data(), *n);
            // A piece of zeros is not written; advancing `decoded_` over it leaves the hole. One
            // nonzero byte is enough to have the piece written in full.
            if (std::ranges::any_of(got, [](char c) { return c != 0; })) {
                if (auto w = write_cache(got); !w) return w;
            }
            // Moves only after write_cache, which uses the old value as the place to write.
            decoded_ += *n;
        }
        // The cache's length covers the trailing hole, so its reads stay in bounds.
        while (::ftruncate(cache_.get(), static_cast<off_t>(decoded_)) != 0) {
            if (errno != EINTR) return fail("读取失败: " + backend::last_system_error());
        }
        return {};
    }

    // Writes at `decoded_`, the end of what is cached so far, and goes on after short writes.
    Outcome write_cache(std::span<const char> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(cache_.get(), bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(decoded_ + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail("读取失败: " + backend::last_system_error());
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    // The unit of decoding and also of the holes: zeros are left out only where a whole piece
    // consists of them.
    static constexpr std::size_t piece_size = 1 << 20;
    std::unique_ptr<backend::ImageDecoder> decoder_;
    std::optional<std::uint64_t> size_;
    backend::UniqueFd cache_;
    std::uint64_t decoded_ = 0;
    bool ended_ = false;
};

// The file is unlinked while still open, so it has no name left and its space is freed when the
// descriptor closes, even if the process dies.
Result<backend::UniqueFd> temporary_file() {
    std::error_code ec;
    auto folder = std::filesystem::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    // mkstemp writes the chosen name over the X's in place, so this has to be a modifiable string,
    // and the unlink below then uses the real name.
    std::string name = (folder / "vessik-medium-XXXXXX").string();
    backend::UniqueFd fd(::mkstemp(name.data()));
    if (!fd) return fail("无法创建临时文件: " + backend::last_system_error());
    ::unlink(name.c_str());
    return fd;
}

}  // namespace

// Only a compressed image gets a temporary file; a plain one returns before that. Each step's
// error is passed on unchanged.
Result<std::unique_ptr<MediumBytes>> open_medium_bytes(const backend::ImageFile& image) {
    // A file shorter than eight bytes is no error: only the `*n` bytes actually read go to the
    // format detection.
    std::byte head[8] = {};
    auto n = pread_full(image.fd(), 0, head);
    if (!n) return fail(std::move(n.error()));
    const auto format =
        backend::detect_image_format(std::string_view(reinterpret_cast<const char*>(head), *n));
    if (format == backend::ImageFormat::plain)
        return std::make_unique<FileBytes>(image.fd(), image.size());
    // The recorded size may be absent even on success; DecodedBytes then learns the length only by
    // reaching the end of the stream.
    auto size = backend::recorded_image_size(format, image.fd(), image.size());
    if (!size) return fail(std::move(size.error()));
    auto decoder = backend::make_image_decoder(format, image.fd());
    if (!decoder) return fail(std::move(decoder.error()));
    auto cache = temporary_file();
    if (!cache) return fail(std::move(cache.error()));
    return std::make_unique<DecodedBytes>(std::move(*decoder), *size, std::move(*cache));
}

Result<std::vector<std::byte>> read_exact(MediumBytes& bytes, std::uint64_t offset,
                                          std::size_t length, std::string_view structure) {
    std::vector<std::byte> out(length);
    auto n = bytes.read_at(offset, out);
    if (!n) return fail(std::move(n.error()));
    // Only a medium that ends too early counts as damage; a failed read keeps its own error text.
    if (*n < length) return fail(damaged_text(structure));
    return out;
}

std::string damaged_text(std::string_view structure) {
    return "镜像结构损坏（" + std::string(structure) + "）";
}

}  // namespace vessik::boot_check
