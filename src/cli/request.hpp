// Sends one request through the command table and waits for its answer, as the shell does for
// the page.
#pragma once

#include <string>

#include "core/dispatch.hpp"

namespace vessik::cli {

// The JSON answer or the failure text, exactly as the window's page would get them.
Result<std::string> request(const core::Core& core, const std::string& name,
                            const std::string& args_json);

// Polls job_status until the job is no longer busy; calls `on_poll` with each answer.
Result<nlohmann::json> wait_for_job(const core::Core& core,
                                    const std::function<void(const nlohmann::json&)>& on_poll);

}  // namespace vessik::cli
