// The whole-file copy of the installer pipeline: contents only, so that a target file system
// that cannot hold the source's permission bits (FAT) does not fail the copy.
#pragma once

#include <expected>
#include <filesystem>
#include <span>

namespace vessik::windows_media {

// Copies the contents of `from` to `to`, creating or truncating `to`, through `buffer`.
// The errno of the first failing call, including a failed close of `to`.
std::expected<void, int> copy_file_contents(const std::filesystem::path& from,
                                            const std::filesystem::path& to,
                                            std::span<char> buffer);

}  // namespace vessik::windows_media
