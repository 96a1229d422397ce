// Raw disk nodes take whole blocks only (macOS's /dev/rdiskN, like Linux's O_DIRECT): a write of
// any other length or at any other offset fails. Image files and decoders hand over chunks that
// are whole blocks but for the last, which go out directly from the caller's buffer; only
// pieces that break the block grid pass through the staging buffer.
#include "backend/write/device_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend/util/system_error.hpp"

namespace vessik::backend {
namespace {

constexpr std::size_t staging_size = 1 << 20;

std::string write_failed(std::uint64_t written, const std::string& error) {
    return "写入失败（已写入 " + std::to_string(written) + " 字节）: " + error;
}

std::size_t round_up(std::size_t value, std::size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Reads exactly `length` bytes at `offset`; ENOSPC when the device ends before.
std::expected<void, int> read_exactly(int fd, char* buffer, std::size_t length,
                                      std::uint64_t offset) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, buffer + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return std::unexpected(ENOSPC);
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Outcome write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_system_error());
        }
        if (n == 0) return fail("failed to write whole buffer");
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, int> flush_device(const Platform& platform, int fd) {
    auto flushed = platform.flush(fd);
    if (flushed) return {};
    const int refused = flushed.error();
    if (refused != ENOTTY && refused != ENOTSUP && refused != EINVAL) return flushed;
    // fsync hands the system's buffers to the drive and reports their write errors; the drive
    // may still hold them in its cache, which the synchronisation request empties.
    while (::fsync(fd) != 0)
        if (errno != EINTR) return std::unexpected(errno);
    return platform.synchronize_cache(fd);
}

Result<TargetDevice> TargetDevice::open(const Platform& platform, const Disk& target) {
    auto lock = platform.lock_disk(target);
    if (!lock) return fail(std::move(lock.error()));
    if (auto unmounted = platform.unmount_disk(target); !unmounted)
        return fail(std::move(unmounted.error()));
    const auto cannot_open = [](int error) {
        return "无法打开目标磁盘: " + system_error_text(error) + "。请检查管理员权限并卸载目标卷。";
    };
    auto device = platform.open_for_writing(target);
    if (!device) return fail(cannot_open(device.error()));
    const auto block = platform.block_size(device->get());
    if (!block) return fail(cannot_open(block.error()));
    return TargetDevice(platform, std::move(*lock), std::move(*device),
                        std::max<std::size_t>(*block, 1));
}

TargetDevice::TargetDevice(const Platform& platform, UniqueFd lock, UniqueFd fd, std::size_t block)
    : platform_(&platform), lock_(std::move(lock)), fd_(std::move(fd)), block_(block) {}

void TargetDevice::make_staging() {
    if (staging_) return;
    capacity_ = round_up(std::max(staging_size, block_), block_);
    staging_ = make_aligned_buffer(round_up(capacity_, page_alignment));
}

Outcome TargetDevice::put(const char* data, std::size_t length) {
    if (auto ok = write_all(fd_.get(), data, length); !ok)
        return fail(write_failed(on_device_, ok.error()));
    // A write-back failure seen while pacing ends the copy: the stick has failed, and writing
    // on to its end would only show progress that is not there.
    if (auto paced = platform_->wrote_chunk(fd_.get(), position_, length); !paced)
        return fail(write_failed(confirmed_, system_error_text(paced.error())));
    confirmed_ = on_device_;
    on_device_ += length;
    position_ += length;
    return {};
}

Outcome TargetDevice::write(const char* data, std::size_t length) {
    // The block grid holds as long as nothing waits: whole blocks go straight out, provided
    // their memory is aligned as a raw node needs it.
    if (staged_ == 0 && reinterpret_cast<std::uintptr_t>(data) % block_ == 0) {
        const std::size_t whole = length - length % block_;
        if (whole > 0)
            if (auto ok = put(data, whole); !ok) return ok;
        data += whole;
        length -= whole;
    }
    while (length > 0) {
        make_staging();
        const std::size_t n = std::min(length, capacity_ - staged_);
        std::memcpy(staging_.get() + staged_, data, n);
        staged_ += n;
        data += n;
        length -= n;
        if (staged_ == capacity_) {
            if (auto ok = put(staging_.get(), staged_); !ok) return ok;
            staged_ = 0;
        }
    }
    return {};
}

Outcome TargetDevice::finish() {
    if (staged_ == 0) return {};
    const std::size_t tail = staged_ % block_;
    if (tail != 0) {
        // The block's bytes past the image are read from the disk and written back unchanged.
        // The staging buffer holds whole blocks and always has room for this last one.
        const std::size_t whole = staged_ - tail;
        const auto block = make_aligned_buffer(round_up(block_, page_alignment));
        if (auto read = read_exactly(fd_.get(), block.get(), block_, position_ + whole); !read)
            return fail(write_failed(on_device_, system_error_text(read.error())));
        std::memcpy(staging_.get() + whole + tail, block.get() + tail, block_ - tail);
        staged_ = whole + block_;
    }
    auto ok = put(staging_.get(), staged_);
    staged_ = 0;
    return ok;
}

Outcome TargetDevice::seek(std::uint64_t offset) {
    if (auto done = finish(); !done) return done;
    if (offset % block_ != 0) return fail(write_failed(on_device_, system_error_text(EINVAL)));
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return fail(write_failed(on_device_, last_system_error()));
    position_ = offset;
    return {};
}

Outcome TargetDevice::flush() const {
    if (auto flushed = flush_device(*platform_, fd_.get()); !flushed)
        return fail("刷新磁盘失败: " + system_error_text(flushed.error()));
    return {};
}

}  // namespace vessik::backend
