// The one raw writer: an image's bytes, read once from a source, written to one disk or to many
// at the same time. The page's raw job, the terminal's `write` and the privileged helper all
// copy through it; they differ only in the plan they give it and in how they show its reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/platform/disk.hpp"
#include "backend/platform/platform.hpp"
#include "backend/write/block_map.hpp"
#include "backend/write/event.hpp"
#include "backend/write/image_source.hpp"

namespace vessik::backend {

// Bytes of the image written to one disk so far, of `total` when known ahead.
struct WriteProgress {
    std::uint64_t bytes;
    std::optional<std::uint64_t> total;
};
// Bytes read back and found as written, of `total`.
struct VerifyProgress {
    std::uint64_t bytes;
    std::uint64_t total;
};

using StickReport = std::variant<WriteProgress, VerifyProgress, Status>;
// Which disk (its index in the targets) a report is about.
struct StickEvent {
    std::size_t stick;
    StickReport report;
};
// Called from the disks' own threads, possibly at the same time: it must be safe for that.
using StickReporter = std::function<void(const StickEvent&)>;

struct WritePlan {
    // The image's size, where known before the copy: the source must give exactly this many
    // bytes (or, with a block map, the map's mapped bytes).
    std::optional<std::uint64_t> image_size;
    // The bytes read at once, and how many such chunks may wait for the slowest disk. With one
    // buffer the copy reads, writes everywhere, then reads again.
    std::size_t chunk_size = 1 << 20;
    std::size_t buffers = 1;
    // Read each disk back past every cache after its flush and compare with what was written.
    bool verify = false;
    // Only the mapped ranges: the source then gives the mapped bytes only, range after range,
    // and each range's checksum is checked as it goes by.
    const BlockMap* map = nullptr;
    // Asked before each chunk is read and before each disk writes one: nothing while the copy
    // may go on, else the text it ends with on every disk (stopped_text for a stop asked for),
    // the disks left as far as they got.
    std::function<std::optional<std::string_view>()> stopped = nullptr;
};

inline constexpr std::string_view verifying_text = "正在从 U 盘读回数据校验……";

// Unmounts and opens every target, copies the source onto each of them from its start (or to
// the mapped ranges), flushes each and, if asked, reads each back. A disk that fails ends
// alone with its own text while the others go on; a failure of the source ends them all. The
// outcomes, one per target in order.
std::vector<Outcome> write_sticks(const Platform& platform, ImageSource& source,
                                  const std::vector<Disk>& targets, const WritePlan& plan,
                                  const StickReporter& report);

}  // namespace vessik::backend
