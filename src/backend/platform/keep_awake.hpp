// Keeping the machine awake while a job runs: a laptop that suspends in the middle of a write
// leaves a half-written stick. The system's own service does it (logind's sleep inhibitor on
// Linux, a power-management assertion on macOS); CMake picks the variant in src/backend/awake.
#pragma once

#include <memory>
#include <string_view>

namespace vessik::backend {

// Held for as long as it lives; the system may sleep again once it is gone.
class AwakeHold {
  public:
    virtual ~AwakeHold() = default;
};

// Asks the system not to sleep on idle, for the reason `why` (shown by the system's own tools).
// Null when the system has no such service or says no: a job runs all the same.
std::unique_ptr<AwakeHold> keep_awake(std::string_view why);

}  // namespace vessik::backend
