// The decoder runs in the pipeline's producer thread while this thread writes the previous
// chunks, so a compressed image takes about as long as the slower of the two rather than their
// sum. Each chunk's hash is taken here, from the very bytes handed to the device, for the
// verification. Nothing is undone after a failure, as with the page's writer.
#include <fcntl.h>
#include <xxhash.h>

#include <cerrno>

#include "backend/decode/image_decoder.hpp"
#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/write/chunk_pipeline.hpp"
#include "backend/write/device_write.hpp"
#include "backend/write/image_file.hpp"
#include "backend/write/image_stream.hpp"
#include "backend/write/image_writer.hpp"
#include "backend/write/written_verify.hpp"

namespace vessik::backend {
namespace {

constexpr std::size_t chunk_size = 4 << 20;
// Decoded chunks waiting for the device, plus the one being written and the one being filled.
constexpr std::size_t pipeline_depth = 4;

Result<ImageFacts> examine_image(int fd, std::uint64_t file_size) {
    char head[8] = {};
    ssize_t n;
    do n = ::pread(fd, head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail("读取失败: " + last_system_error());
    const auto format = detect_image_format(std::string_view(head, static_cast<std::size_t>(n)));
    auto size = recorded_image_size(format, fd, file_size);
    if (!size) return fail(std::move(size.error()));
    return ImageFacts{format, file_size, *size};
}

std::string write_failed(std::uint64_t written, const std::string& error) {
    return "写入失败（已写入 " + std::to_string(written) + " 字节）: " + error;
}

// Decodes into the pipeline and writes chunk after chunk from offset 0. A disk too small for
// an image whose size was unknown fails as a full disk does, without writing past its end.
Result<WrittenImage> copy(int image_fd, const ImageFacts& facts, const Disk& target,
                          TargetDevice& device, const StreamReporter& report) {
    auto decoder = make_image_decoder(facts.format, image_fd);
    if (!decoder) return fail(std::move(decoder.error()));
    ImageDecoder& source = **decoder;
    ChunkPipeline pipeline(chunk_size, pipeline_depth,
                           [&source](char* buffer, std::size_t capacity) {
                               return read_full(source, buffer, capacity);
                           });
    WrittenImage written{.length = 0, .block = chunk_size, .hashes = {}};
    for (;;) {
        auto chunk = pipeline.next();
        if (!chunk) return fail(std::move(chunk.error()));
        if (chunk->length == 0) break;
        const std::uint64_t room = target.size - written.length;
        const std::size_t length =
            chunk->length > room ? static_cast<std::size_t>(room) : chunk->length;
        if (auto ok = device.write(chunk->data, length); !ok) return fail(std::move(ok.error()));
        if (length < chunk->length)
            return fail(write_failed(written.length, system_error_text(ENOSPC)));
        written.hashes.push_back(XXH3_64bits(chunk->data, length));
        written.length += length;
        report(WriteProgress{written.length, facts.image_size});
    }
    if (written.length == 0) return fail("请选择非空镜像文件");
    if (facts.image_size && written.length != *facts.image_size)
        return fail("镜像大小在写入期间发生变化");
    if (auto ok = device.finish(); !ok) return fail(std::move(ok.error()));
    return written;
}

}  // namespace

Outcome write_image_stream(const Platform& platform, const std::string& image, const Disk& target,
                           const StreamOptions& options, const StreamReporter& report) {
    auto opened = open_image(image);
    if (!opened) return fail(std::move(opened.error()));
    auto facts = examine_image(opened->fd(), opened->size());
    if (!facts) return fail(std::move(facts.error()));
    // A size the file does not record cannot be checked here: the disk then fills up, and
    // the copy fails as on a full disk.
    if (auto fits = check_target(platform, facts->image_size.value_or(0), target); !fits)
        return fits;
    report(*facts);

    auto device = TargetDevice::open(platform, target);
    if (!device) return fail(std::move(device.error()));

    auto written = copy(opened->fd(), *facts, target, *device, report);
    if (!written) return fail(std::move(written.error()));

    report(Status{std::string(flushing_text)});
    if (auto flushed = device->flush(); !flushed) return flushed;
    // The read-back opens the disk afresh: nothing it reads may come through this descriptor.
    device->close();
    if (!options.verify) return {};

    report(Status{std::string(verifying_text)});
    const int image_fd = opened->fd();
    const ImageFormat format = facts->format;
    return verify_written(
        platform, target, *written,
        [image_fd, format] { return make_image_decoder(format, image_fd); }, report);
}

}  // namespace vessik::backend
