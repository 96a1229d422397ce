// Writing an image onto an open disk: the one path from the image's bytes to the device and
// the medium, shared by every writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "backend/platform/disk.hpp"
#include "backend/platform/platform.hpp"
#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/write/aligned_buffer.hpp"

namespace vessik::backend {

// Writes all of `data`, continuing after short writes and interruptions. The system error
// text, or "failed to write whole buffer" when the device accepts nothing at all.
Outcome write_all(int fd, const char* data, std::size_t length);

// Forces what was written to `fd` onto the medium: the platform's flush, retried while
// interrupted; where the device refuses that kind of flush (ENOTTY, ENOTSUP, EINVAL: a disk node
// of macOS answers F_FULLFSYNC so), fsync and the drive's cache synchronisation instead. The
// errno of the failure.
std::expected<void, int> flush_device(const Platform& platform, int fd);

// A disk being written with an image from its first byte. Every write to the device is whole
// blocks of the device at block offsets, as a raw disk node demands: bytes that do not fill a
// block wait for the next ones, and the image's last partial block is completed with what the
// disk holds after the image, so those bytes keep their contents.
class TargetDevice {
  public:
    // Locks `target` with the platform's lock, unmounts every volume of it, then opens it: the
    // volumes must be gone first, or the system may write their caches over the image later.
    // "无法打开目标磁盘: " + system error text + "。请检查管理员权限并卸载目标卷。" when it cannot
    // be opened.
    static Result<TargetDevice> open(const Platform& platform, const Disk& target);

    // Takes the image's next bytes; the whole blocks among them go to the device now, and the
    // platform paces each write. "写入失败（已写入 N 字节）: " + the system error text (or
    // "failed to write whole buffer"), N being the bytes on the device before the failing write.
    Outcome write(const char* data, std::size_t length);
    // Writes what still waits, the last partial block completed from the device. Texts as write.
    Outcome finish();
    // Finishes what waits, then goes on writing at `offset` (a block boundary): a sparse image
    // leaves out what its map does not list. Texts as write.
    Outcome seek(std::uint64_t offset);
    // flush_device; "刷新磁盘失败: " + the system error text.
    Outcome flush() const;
    // Lets go of the device, so that a read-back afterwards reads the medium afresh. The lock
    // stays until the TargetDevice goes, so that the system looks at the disk again only once
    // the writer is done with it.
    void close() { fd_.reset(); }

    int fd() const { return fd_.get(); }
    std::size_t block_size() const { return block_; }

  private:
    TargetDevice(const Platform& platform, UniqueFd lock, UniqueFd fd, std::size_t block);
    Outcome put(const char* data, std::size_t length);
    void make_staging();

    const Platform* platform_;
    UniqueFd lock_;  // declared before the device: outlives it
    UniqueFd fd_;
    std::size_t block_;
    // Whole-block staging for bytes that come in pieces not aligned to blocks: allocated once,
    // when first needed.
    AlignedBuffer staging_;
    std::size_t capacity_ = 0;
    std::size_t staged_ = 0;
    std::uint64_t on_device_ = 0;  // bytes written to the device
    std::uint64_t position_ = 0;   // the offset of the next write
    std::uint64_t confirmed_ = 0;  // what the device has acknowledged, as far as pacing knows
};

}  // namespace vessik::backend
