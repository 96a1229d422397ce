// Opens a device for reading with F_NOCACHE set, where the system has it (macOS), so that
// reads come from the medium rather than the unified buffer cache.
#pragma once

#include <expected>
#include <string>

#include "backend/util/unique_fd.hpp"

namespace vessik::backend::macos {

std::expected<UniqueFd, int> open_no_cache(const std::string& path);

}  // namespace vessik::backend::macos
