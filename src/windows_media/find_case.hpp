// find_case: looks up a well-known name in a directory without regard to ASCII letter case,
// since Windows images spell their names in any case (SOURCES, Efi, BOOTX64.EFI).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vessik::windows_media {

// The first entry of `dir`, in listing order, whose name equals `name` with only A-Z folded
// onto a-z; nothing when there is none or `dir` cannot be listed. Names that are not UTF-8
// never match.
std::optional<std::filesystem::path> find_case(const std::filesystem::path& dir,
                                               std::string_view name);

}  // namespace vessik::windows_media
