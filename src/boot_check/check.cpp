// The verdict over a whole medium: a report refuses the job when one finding says so.
#include "boot_check/check.hpp"

#include <algorithm>

namespace vessik::boot_check {

bool CheckReport::refused() const {
    return std::ranges::any_of(findings, [](const Finding& f) { return f.level == "refuse"; });
}

}  // namespace vessik::boot_check
