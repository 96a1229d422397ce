// write/: the one writer of a disk, from the opened image to the flushed medium, and its read-back.
//
// write_image: the operation every job runs. Shared checks on the image and the disk, then
// either the raw byte-for-byte copy or the hand-over to the installer pipeline.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "backend/platform/disk.hpp"
#include "backend/platform/platform.hpp"
#include "backend/write/event.hpp"
#include "backend/write/image_file.hpp"
#include "backend/write/image_source.hpp"
#include "backend/write/mode.hpp"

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

// Mode "raw" once the checks have passed: unmounts the disk, opens it, copies `source` onto it
// from its start in chunks of at most 1 MiB (a Progress event per chunk, `image_size` bytes in
// all), sends the flush Status and flushes.
Outcome write_raw(const Platform& platform, ImageSource& source, std::uint64_t image_size,
                  const Disk& target, const EventSender& events);

}  // namespace vessik::backend
