// What the files of an ISO say about booting: its EFI loaders as mode windows puts them on the
// stick (efi/boot/boot*.efi, bootmgr.efi) and whether it is a Windows installer. Read from its
// ISO9660/Joliet side or its UDF side, without mounting.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "backend/util/result.hpp"
#include "boot_check/medium.hpp"
#include "boot_check/medium_bytes.hpp"

namespace vessik::boot_check {

struct IsoContents {
    bool windows_installer = false;  // sources/install.wim|esd|swm or bootmgr
    std::vector<LoaderFile> loaders;
};

// The path of a file in the ISO ('/' separators, no leading '/'), any case.
bool is_windows_loader(std::string_view path);
bool marks_windows_installer(std::string_view path);

// The ISO9660 side (Joliet or Rock Ridge names where the ISO has them).
Result<IsoContents> read_iso9660_contents(MediumBytes& bytes);

// The UDF side; nothing when the medium has no UDF volume this reader understands.
Result<std::optional<IsoContents>> read_udf_contents(MediumBytes& bytes);

}  // namespace vessik::boot_check
