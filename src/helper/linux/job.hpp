// One job in the helper: the request from standard input, every check again against our own
// inventory, the image opened with the caller's rights, and the job's events as lines.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "backend/platform/platform.hpp"
#include "core/helper_protocol.hpp"

namespace vessik::helper {

// Reads the request from `in`, runs the job on `platform` in this process and writes its events
// and outcome to `out` as protocol lines; a raw write's image follows its request on `in`.
// `task` and `devices` are what the helper was started for, as the authentication dialog
// showed them: the request must be that task and name those device paths, in the same order.
// The exit status: 0 once an outcome was written, 1 when the work ended abnormally.
int run_job(const backend::Platform& platform, core::HelperTask task,
            const std::vector<std::string_view>& devices, uid_t caller, int in, int out);

}  // namespace vessik::helper
