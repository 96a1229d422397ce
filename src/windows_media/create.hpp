// create: turns a Windows installation ISO into a UEFI installer on a whole disk: refuse a
// disk holding the system or the image, mount the image read-only, inspect it, erase the disk
// as GPT with one FAT32 volume "WINSETUP", copy, split an oversized install.wim (an oversized
// install.esd is exported to a WIM in a temporary folder first, before the erase), sync.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "backend/platform/disk.hpp"
#include "backend/platform/platform.hpp"
#include "backend/write/event.hpp"
#include "backend/write/image_file.hpp"

namespace vessik::windows_media {

// Sends one Status event just before the erase, and one before that while an oversized
// install.esd is exported to a WIM that can be split. The error text of the first failing
// step; the image is detached and its mount directory removed on every path. `image` is the
// file the writer opened and checked; its path serves only the tools that need a name.
// What the user may ask of the stick beyond the image's own tree.
struct CreateOptions {
    // The boot manager signed by the Windows UEFI CA 2023, from the image's boot.wim, in place
    // of the image's own (see boot_manager.hpp); refused before the erase when boot.wim has none.
    bool boot_manager_2023 = false;
};

Outcome create(const backend::Platform& platform, const backend::ImageFile& image,
               const backend::Disk& target, backend::EventSender events,
               const CreateOptions& options = {});

// What create made before the erase for fill_volume to put on the volume.
struct VolumeExtras {
    std::optional<std::filesystem::path> exported_wim;       // split in place of split_wim
    std::optional<std::filesystem::path> boot_manager_2023;  // the folder of the 2023 files
};

// create's steps on the erased volume: copies the tree at `mount_dir` onto `volume` (leaving out
// `split_wim`, which it splits there instead: from the WIM an ESD was exported to, where given),
// puts the 2023 boot manager in place where asked for, settles every file and the volume, and
// syncs.
// Ends early with backend::stopped_text once `events` is asked to stop.
Outcome fill_volume(const backend::Platform& platform, const std::filesystem::path& mount_dir,
                    const std::filesystem::path& volume,
                    const std::optional<std::filesystem::path>& split_wim,
                    const backend::EventSender& events, const VolumeExtras& extras = {});

}  // namespace vessik::windows_media
