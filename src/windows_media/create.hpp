// create: turns a Windows installation ISO into a UEFI installer on a whole disk: refuse a
// disk holding the system or the image, mount the image read-only, inspect it, erase the disk
// as GPT with one FAT32 volume "WINSETUP", copy, split an oversized install.wim, sync.
#pragma once

#include <string>

#include "backend/platform/disk.hpp"
#include "backend/platform/platform.hpp"
#include "backend/write/event.hpp"
#include "backend/write/image_file.hpp"

namespace vessik::windows_media {

// Sends exactly one Status event, just before the erase. The error text of the first failing
// step; the image is detached and its mount directory removed on every path. `image` is the
// file the writer opened and checked; its path serves only the tools that need a name.
Outcome create(const backend::Platform& platform, const backend::ImageFile& image,
               const backend::Disk& target, backend::EventSender events);

}  // namespace vessik::windows_media
