// Running test work on a thread shaped like the job's worker thread.
#pragma once

#include <functional>

namespace vessik::testing {

// Runs `work` on a thread whose stack is as small as a worker thread's can be (512 KiB).
void on_small_stack(std::function<void()> work);

}  // namespace vessik::testing
