// Running test work on a thread shaped like the job's worker thread.
#pragma once

#include <functional>
#include <optional>

namespace vessik::testing {

// Runs `work` on a thread whose stack is as small as a worker thread's can be (512 KiB).
void on_small_stack(std::function<void()> work);

// How many threads this process has now, where the system tells (Linux); nullopt elsewhere.
std::optional<int> thread_count();

}  // namespace vessik::testing
