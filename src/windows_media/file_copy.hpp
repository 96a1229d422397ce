// The whole-file copy of the installer pipeline: contents only, so that a target file system
// that cannot hold the source's permission bits (FAT) does not fail the copy.
#pragma once

#include <expected>
#include <functional>
#include <span>

namespace vessik::windows_media {

// What is done to each written file before it is closed so that its data reaches the medium
// with any error seen (empty: nothing, the whole volume is settled later). The errno on failure.
using SettleFile = std::function<std::expected<void, int>(int fd)>;

// Whether the copy is to stop early (empty: never); asked between buffers.
using StopRequested = std::function<bool()>;

// Copies everything `in` still reads into `out` through `buffer`, settles `out` and closes it
// (taking it over, on every path). The errno of the first failing call, a failed close included;
// ECANCELED when `stop` asked for it before the last buffer.
std::expected<void, int> copy_file_contents(int in, int out, std::span<char> buffer,
                                            const SettleFile& settle,
                                            const StopRequested& stop = {});

}  // namespace vessik::windows_media
