// Writing to an open disk, shared by the page's writer and the streaming writer.
#pragma once

#include <cstddef>

#include "backend/platform/disk.hpp"
#include "backend/platform/platform.hpp"
#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend {

// Writes all of `data`, continuing after short writes and interruptions. The system error
// text, or "failed to write whole buffer" when the device accepts nothing at all.
Outcome write_all(int fd, const char* data, std::size_t length);

// Unmounts every volume of `target`, then opens its device for writing: the volumes must be
// gone first, or the system may write their caches over the image later.
Result<UniqueFd> open_target(const Platform& platform, const Disk& target);

}  // namespace vessik::backend
