// The writer checks everything that can be checked before the disk is touched, then copies
// the image in 1 MiB chunks through one buffer: one read and one complete write per chunk,
// a Progress event after each, a Status event before the flush. Nothing is undone after a
// failure: a disk that has been written to stays as far as the copy got.
#include "backend/image_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "backend/system_error.hpp"
#include "backend/unique_fd.hpp"
#include "backend/utf8.hpp"

namespace vessik::backend {
namespace {

constexpr std::size_t chunk_size = 1 << 20;
constexpr std::size_t page_alignment = 4096;

struct FreeBuffer {
    void operator()(char* p) const { std::free(p); }
};
using ChunkBuffer = std::unique_ptr<char[], FreeBuffer>;

// One zero-filled chunk buffer, page-aligned: the kernel copies from an aligned source into the
// page cache markedly faster, which shows in the writer's CPU time.
ChunkBuffer make_chunk_buffer() {
    ChunkBuffer buffer(static_cast<char*>(std::aligned_alloc(page_alignment, chunk_size)));
    if (!buffer) throw std::bad_alloc();
    std::memset(buffer.get(), 0, chunk_size);
    return buffer;
}

Result<std::uint64_t> check_image_and_target(const Platform& platform, const std::string& image,
                                             const Disk& target) {
    // A path with a NUL byte would reach the system cut short, naming another file than the
    // one asked for; refuse it as the system refuses an invalid path.
    if (image.find('\0') != std::string::npos)
        return fail("无法读取镜像: " + system_error_text(EINVAL));
    struct stat info {};
    if (::stat(image.c_str(), &info) != 0) return fail("无法读取镜像: " + last_system_error());
    if (!S_ISREG(info.st_mode) || info.st_size == 0) return fail("请选择非空镜像文件");
    const auto image_size = static_cast<std::uint64_t>(info.st_size);
    if (image_size > target.size) return fail("目标磁盘容量小于镜像文件");
    if (target.mounted) return fail("目标磁盘有已挂载的分区，请先卸载后刷新设备列表");

    auto fresh = platform.disks();
    if (!fresh) return fail(std::move(fresh.error()));
    for (const auto& disk : *fresh)
        if (same_disk(disk, target) && !disk.mounted) return image_size;
    return fail("目标磁盘状态已改变，请刷新后重试");
}

// The extension of the last path component: after its final dot, unless that dot is the
// component's first character.
bool has_iso_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const auto extension = name.substr(dot + 1);
    if (utf8_fault(extension)) return false;
    if (extension.size() != 3) return false;
    constexpr std::string_view iso = "iso";
    for (std::size_t i = 0; i < 3; ++i) {
        char c = extension[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != iso[i]) return false;
    }
    return true;
}

// Writes all of `data`, continuing after short writes and interruptions. The errno text, or
// "failed to write whole buffer" when the device accepts nothing at all.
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

ssize_t read_some(int fd, char* buffer, std::size_t length) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, length);
        if (n >= 0 || errno != EINTR) return n;
    }
}

Outcome write_raw(const Platform& platform, const std::string& image, std::uint64_t image_size,
                  const Disk& target, const EventSender& events) {
    if (auto unmounted = platform.unmount_disk(target); !unmounted) return unmounted;

    UniqueFd source(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return fail("无法打开镜像: " + last_system_error());
    UniqueFd device(
        ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC | platform.extra_open_flags()));
    if (!device)
        return fail("无法打开目标磁盘: " + last_system_error() +
                    "。请检查管理员权限并卸载目标卷。");

    // Zero-filled once, reused for every chunk: no allocation in the loop.
    const auto buffer = make_chunk_buffer();
    std::uint64_t written = 0;
    for (;;) {
        const ssize_t n = read_some(source.get(), buffer.get(), chunk_size);
        if (n < 0) return fail("读取失败: " + last_system_error());
        if (n == 0) {
            if (written == image_size) break;
            return fail("镜像大小在写入期间发生变化");
        }
        const auto length = static_cast<std::size_t>(n);
        if (auto ok = write_all(device.get(), buffer.get(), length); !ok)
            return fail("写入失败（已写入 " + std::to_string(written) + " 字节）: " + ok.error());
        platform.wrote_chunk(device.get(), written, length);
        written += length;
        events.send(Progress{static_cast<float>(written) / static_cast<float>(image_size)});
    }

    events.send(Status{"镜像已写入，正在刷新 U 盘，请勿拔出……"});
    if (auto flushed = platform.flush(device.get()); !flushed)
        return fail("刷新磁盘失败: " + system_error_text(flushed.error()));
    return {};
}

}  // namespace

Outcome write_image(const Platform& platform, std::string image, Disk target, Mode mode,
                    EventSender events, const WindowsCreate& create) {
    const auto image_size = check_image_and_target(platform, image, target);
    if (!image_size) return fail(image_size.error());
    if (mode == Mode::windows) {
        if (!has_iso_extension(image)) return fail("Windows 安装盘请选择 ISO 文件");
        return create(image, target, std::move(events));
    }
    return write_raw(platform, image, *image_size, target, events);
}

}  // namespace vessik::backend
