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

// Takes a written file's descriptor over, to settle and close it now or later: the errno of a
// failure met so far (this file's or an earlier one's).
using HandOver = std::function<std::expected<void, int>(int fd)>;

// Copies everything `in` still reads into `out` through `buffer`, taking `out` over on every
// path: a copied file is handed over (empty: closed here, the close checked), a failed one
// closed. The errno of the first failing call; ECANCELED when `stop` asked for it before the
// last buffer.
std::expected<void, int> copy_file_contents(int in, int out, std::span<char> buffer,
                                            const HandOver& hand_over,
                                            const StopRequested& stop = {});

}  // namespace vessik::windows_media
