// create: turns a Windows installation ISO into a UEFI installer on a whole disk: refuse a
// disk holding the system or the image, mount the image read-only, inspect it, erase the disk
// as GPT with one FAT32 volume "WINSETUP", copy, split an oversized install.wim, sync.
#pragma once

#include <filesystem>
#include <optional>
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

// create's steps on the erased volume: copies the tree at `mount_dir` onto `volume` (leaving out
// `split_wim`, which it splits there instead), settles every file and the volume, and syncs.
// Ends early with backend::stopped_text once `events` is asked to stop.
Outcome fill_volume(const backend::Platform& platform, const std::filesystem::path& mount_dir,
                    const std::filesystem::path& volume,
                    const std::optional<std::filesystem::path>& split_wim,
                    const backend::EventSender& events);

}  // namespace vessik::windows_media
