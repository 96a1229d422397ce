// A pipe whose two ends no child process inherits. The build gives one implementation: Linux
// sets the flag atomically with pipe2; elsewhere (macOS) pipe is followed by FD_CLOEXEC.
#pragma once

#include <expected>

#include "backend/util/unique_fd.hpp"

namespace vessik::backend {

struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

// The errno on failure.
std::expected<PipeEnds, int> make_cloexec_pipe();

}  // namespace vessik::backend
