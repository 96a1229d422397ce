// The writer opens the image once and checks everything that can be checked before the disk is
// touched, on that open file and the inventory; then it copies the image in 1 MiB chunks through
// one buffer: one read and one complete write per chunk, a Progress event after each, a Status
// event before the flush. Nothing is undone after a failure: a disk that has been written to stays
// as far as the copy got.
#include "backend/write/image_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/util/utf8.hpp"
#include "backend/write/device_write.hpp"
#include "backend/write/status_texts.hpp"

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

}  // namespace

Outcome check_target(const Platform& platform, std::uint64_t image_size, const Disk& target) {
    if (image_size > target.size) return fail("目标磁盘容量小于镜像文件");
    if (target.mounted) return fail("目标磁盘有已挂载的分区，请先卸载后刷新设备列表");

    auto fresh = platform.disks();
    if (!fresh) return fail(std::move(fresh.error()));
    for (const auto& disk : *fresh)
        if (same_disk(disk, target) && !disk.mounted) return {};
    return fail("目标磁盘状态已改变，请刷新后重试");
}

Outcome write_raw(const Platform& platform, ImageSource& source, std::uint64_t image_size,
                  const Disk& target, const EventSender& events) {
    auto device = TargetDevice::open(platform, target);
    if (!device) return fail(std::move(device.error()));

    // Zero-filled once, reused for every chunk: no allocation in the loop.
    const auto buffer = make_chunk_buffer();
    std::uint64_t written = 0;
    for (;;) {
        if (events.stop_requested()) return fail(stopped_text);
        const auto n = source.read({buffer.get(), chunk_size});
        if (!n) return fail(n.error());
        if (*n == 0) {
            if (written == image_size) break;
            return fail("镜像大小在写入期间发生变化");
        }
        const std::size_t length = *n;
        if (auto ok = device->write(buffer.get(), length); !ok) return ok;
        written += length;
        events.send(Progress{static_cast<float>(written) / static_cast<float>(image_size)});
    }
    if (auto ok = device->finish(); !ok) return ok;

    events.send(Status{status_flushing});
    return device->flush();
}

Outcome write_image(const Platform& platform, const std::string& image, const Disk& target,
                    Mode mode, EventSender events, const WindowsCreate& create) {
    auto opened = open_image(image);
    if (!opened) return fail(std::move(opened.error()));
    return write_image(platform, std::move(*opened), target, mode, std::move(events), create);
}

Outcome write_image(const Platform& platform, ImageFile image, const Disk& target, Mode mode,
                    EventSender events, const WindowsCreate& create) {
    if (auto fits = check_target(platform, image.size(), target); !fits) return fits;
    if (mode == Mode::windows) {
        if (!has_iso_extension(image.path())) return fail("Windows 安装盘请选择 ISO 文件");
        return create(image, target, std::move(events));
    }
    ImageFileSource source(image);
    return write_raw(platform, source, image.size(), target, events);
}

}  // namespace vessik::backend
