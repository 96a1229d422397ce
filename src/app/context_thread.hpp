// Builds the application context on a thread with an 8 MiB stack and waits for it.
#pragma once

#include "backend/util/result.hpp"
#include "shell/context.hpp"

namespace vessik::app {

inline constexpr std::size_t context_stack_size = std::size_t{8} << 20;

// Fails with the complete one-line text to print before exiting with status 101.
Result<shell::Context> build_context_on_large_stack();

}  // namespace vessik::app
