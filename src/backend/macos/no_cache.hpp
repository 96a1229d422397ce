// Reads of a descriptor from the medium rather than the unified buffer cache: F_NOCACHE where
// the system has it (macOS).
#pragma once

#include <expected>

namespace vessik::backend::macos {

std::expected<void, int> no_cache(int fd);

}  // namespace vessik::backend::macos
