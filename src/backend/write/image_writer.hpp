// write/: the one writer of a disk, from the opened image to the flushed medium, and its read-back.
//
// write_image: the operation every job runs. Shared checks on the image and the disk, then
// either the raw copy (decompressed on the way when the image's content says it is compressed)
// or the hand-over to the installer pipeline.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/disk.hpp"
#include "backend/platform/platform.hpp"
#include "backend/write/event.hpp"
#include "backend/write/image_file.hpp"
#include "backend/write/image_source.hpp"
#include "backend/write/mode.hpp"
#include "backend/write/stick_writer.hpp"

namespace vessik::backend {

// The mode "windows" pipeline, given the opened image, the target and the job's event sender.
using WindowsCreate =
    std::function<Outcome(const ImageFile& image, const Disk& target, EventSender events)>;

// Opens the image with open_image, then writes it as below.
Outcome write_image(const Platform& platform, const std::string& image, const Disk& target,
                    Mode mode, EventSender events, const WindowsCreate& create);

// Writes an image opened beforehand with open_image (by a caller that opens it with other
// rights than its own, say); every later check, the copy and the mount use that open file.
Outcome write_image(const Platform& platform, ImageFile image, const Disk& target, Mode mode,
                    EventSender events, const WindowsCreate& create);

// The checks on the target for an image of `image_size` bytes, in order: it fits, the record is
// not marked mounted, and a fresh inventory still lists the disk unchanged and unmounted.
Outcome check_target(const Platform& platform, std::uint64_t image_size, const Disk& target);

// The job's checks on the image alone, with its texts, for a front end that asks them before
// anyone confirms an erase: it fits in `disk_size` bytes (as a file, and decoded where the file
// records that size); mode windows takes an .iso; mode raw reads the content's format.
Outcome check_image_for(const ImageFile& image, Mode mode, std::uint64_t disk_size);

// Mode "raw" once the checks have passed: unmounts the disk, opens it, copies `source` onto it
// from its start in chunks of 1 MiB (a Progress event per chunk, of `image_size` bytes in all
// when known ahead), sends the flush Status and flushes.
Outcome write_raw(const Platform& platform, ImageSource& source,
                  std::optional<std::uint64_t> image_size, std::uint64_t file_size,
                  const Disk& target, const EventSender& events);

// The checks of check_target on every disk (for the map's image size, or the plan's size where
// known), then write_sticks on those that passed; a disk that fails its checks ends alone with
// their text. The outcomes in the order of `targets`.
std::vector<Outcome> check_and_write_sticks(const Platform& platform, ImageSource& source,
                                            const std::vector<Disk>& targets, const WritePlan& plan,
                                            const StickReporter& report);

// How the page's job copies: one 1 MiB buffer, read, written, read again.
WritePlan page_plan(std::optional<std::uint64_t> image_size);

// How the terminal's writes copy: larger chunks, and enough of them in flight that a disk a
// little behind the others does not hold them back.
WritePlan stream_plan(std::optional<std::uint64_t> image_size);

// The page's events for one disk's reports: the written share as Progress, and the status
// texts. Where the decoded size was not known ahead, the share is how much of its `file_size`
// bytes of file `source` has taken in (not a number when it cannot say).
void send_page_event(const EventSender& events, const StickReport& report,
                     const ImageSource& source, std::uint64_t file_size);

}  // namespace vessik::backend
