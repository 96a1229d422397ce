// The writer opens the image once and checks everything that can be checked before the disk is
// touched, on that open file and the inventory; then the one raw writer copies the image in 1 MiB
// chunks through one buffer: one read and one complete write per chunk, a Progress event after
// each, a Status event before the flush. A compressed image is decompressed on the way, told by
// its content: its compressed bytes on a stick would not boot. Nothing is undone after a
// failure: a disk that has been written to stays as far as the copy got.
#include "backend/write/image_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "backend/decode/decoded_image.hpp"
#include "backend/util/utf8.hpp"
#include "backend/write/status_texts.hpp"

namespace vessik::backend {
namespace {

constexpr std::size_t chunk_size = 1 << 20;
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

namespace {

// The checks of check_target that need no inventory.
Outcome check_record(std::uint64_t image_size, const Disk& target) {
    if (image_size > target.size) return fail("目标磁盘容量小于镜像文件");
    if (target.mounted) return fail("目标磁盘有已挂载的分区，请先卸载后刷新设备列表");
    return {};
}

// The last check of check_target, against a fresh inventory (or its failure's text).
Outcome check_listed(const Disk& target, const Result<std::vector<Disk>>& fresh) {
    if (!fresh) return fail(fresh.error());
    for (const auto& disk : *fresh)
        if (same_disk(disk, target) && !disk.mounted) return {};
    return fail("目标磁盘状态已改变，请刷新后重试");
}

}  // namespace

Outcome check_target(const Platform& platform, std::uint64_t image_size, const Disk& target) {
    if (auto ok = check_record(image_size, target); !ok) return ok;
    return check_listed(target, platform.disks());
}

std::vector<Outcome> check_and_write_sticks(const Platform& platform, ImageSource& source,
                                            const std::vector<Disk>& targets, const WritePlan& plan,
                                            const StickReporter& report) {
    const std::uint64_t size = plan.map ? plan.map->image_size : plan.image_size.value_or(0);
    std::vector<Outcome> outcomes;
    std::vector<Disk> passed;
    std::vector<std::size_t> passed_index;
    outcomes.reserve(targets.size());
    for (const auto& target : targets) outcomes.push_back(check_record(size, target));
    // One inventory for all, and none when no disk is left to check against it.
    if (std::none_of(outcomes.begin(), outcomes.end(),
                     [](const Outcome& o) { return o.has_value(); }))
        return outcomes;
    const auto fresh = platform.disks();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (outcomes[i]) outcomes[i] = check_listed(targets[i], fresh);
        if (outcomes[i]) {
            passed.push_back(targets[i]);
            passed_index.push_back(i);
        }
    }
    if (passed.empty()) return outcomes;
    auto written = write_sticks(platform, source, passed, plan, [&](const StickEvent& event) {
        report({passed_index[event.stick], event.report});
    });
    for (std::size_t j = 0; j < passed.size(); ++j)
        outcomes[passed_index[j]] = std::move(written[j]);
    return outcomes;
}

WritePlan page_plan(std::optional<std::uint64_t> image_size) {
    return WritePlan{.image_size = image_size, .chunk_size = chunk_size, .buffers = 1};
}

WritePlan stream_plan(std::optional<std::uint64_t> image_size) {
    return WritePlan{.image_size = image_size, .chunk_size = 4 << 20, .buffers = 8};
}

void send_page_event(const EventSender& events, const StickReport& report,
                     const ImageSource& source, std::uint64_t file_size) {
    if (const auto* written = std::get_if<WriteProgress>(&report)) {
        float fraction = std::numeric_limits<float>::quiet_NaN();
        if (written->total)
            fraction = static_cast<float>(written->bytes) / static_cast<float>(*written->total);
        else if (const auto taken = source.file_taken(); taken && file_size > 0)
            fraction = static_cast<float>(*taken) / static_cast<float>(file_size);
        events.send(Progress{fraction});
    } else if (const auto* status = std::get_if<Status>(&report)) {
        events.send(*status);
    }
}

Outcome write_raw(const Platform& platform, ImageSource& source,
                  std::optional<std::uint64_t> image_size, std::uint64_t file_size,
                  const Disk& target, const EventSender& events) {
    auto plan = page_plan(image_size);
    plan.stopped = [&events] {
        return events.stop_requested() ? std::optional<std::string_view>(stopped_text)
                                       : std::nullopt;
    };
    auto outcomes = write_sticks(platform, source, {target}, plan, [&](const StickEvent& event) {
        send_page_event(events, event.report, source, file_size);
    });
    return std::move(outcomes.front());
}

Outcome write_image(const Platform& platform, const std::string& image, const Disk& target,
                    Mode mode, EventSender events, const WindowsCreate& create) {
    auto opened = open_image(image);
    if (!opened) return fail(std::move(opened.error()));
    return write_image(platform, std::move(*opened), target, mode, std::move(events), create);
}

Outcome check_image_for(const ImageFile& image, Mode mode, std::uint64_t disk_size) {
    if (image.size() > disk_size) return fail("目标磁盘容量小于镜像文件");
    if (mode == Mode::windows) {
        if (!has_iso_extension(image.path())) return fail("Windows 安装盘请选择 ISO 文件");
        return {};
    }
    auto decoded = decode_image(image);
    if (!decoded) return fail(std::move(decoded.error()));
    if (decoded->size.value_or(0) > disk_size) return fail("目标磁盘容量小于镜像文件");
    return {};
}

Outcome write_image(const Platform& platform, ImageFile image, const Disk& target, Mode mode,
                    EventSender events, const WindowsCreate& create) {
    if (auto fits = check_target(platform, image.size(), target); !fits) return fits;
    if (mode == Mode::windows) {
        if (!has_iso_extension(image.path())) return fail("Windows 安装盘请选择 ISO 文件");
        return create(image, target, std::move(events));
    }
    auto decoded = decode_image(image);
    if (!decoded) return fail(std::move(decoded.error()));
    if (decoded->size.value_or(0) > target.size) return fail("目标磁盘容量小于镜像文件");
    return write_raw(platform, *decoded->source, decoded->size, image.size(), target, events);
}

}  // namespace vessik::backend
