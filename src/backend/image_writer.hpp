// write_image: the operation every job runs. Shared checks on the image and the disk, then
// either the raw byte-for-byte copy or the hand-over to the installer pipeline.
#pragma once

#include <functional>
#include <string>

#include "backend/disk.hpp"
#include "backend/event.hpp"
#include "backend/mode.hpp"
#include "backend/platform.hpp"

namespace vessik::backend {

// The mode "windows" pipeline, given the image path, the target and the job's event sender.
using WindowsCreate =
    std::function<Outcome(const std::string& image, const Disk& target, EventSender events)>;

Outcome write_image(const Platform& platform, std::string image, Disk target, Mode mode,
                    EventSender events, const WindowsCreate& create);

}  // namespace vessik::backend
