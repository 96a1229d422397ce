// create: turns a Windows installation ISO into a UEFI installer on a whole disk.
#pragma once

#include <string>

#include "backend/disk.hpp"
#include "backend/event.hpp"
#include "backend/platform.hpp"

namespace vessik::windows_media {

Outcome create(const backend::Platform& platform, const std::string& image,
               const backend::Disk& target, backend::EventSender events);

}  // namespace vessik::windows_media
