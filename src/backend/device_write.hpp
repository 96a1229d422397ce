// Writing to an open disk, shared by the page's writer and the streaming writer.
#pragma once

#include <cstddef>

#include "backend/result.hpp"

namespace vessik::backend {

// Writes all of `data`, continuing after short writes and interruptions. The system error
// text, or "failed to write whole buffer" when the device accepts nothing at all.
Outcome write_all(int fd, const char* data, std::size_t length);

}  // namespace vessik::backend
