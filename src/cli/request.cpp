// The CLI waits on a promise for the one answer; pick_image has no dialog in a terminal and
// answers null.
#include "cli/request.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "core/invoke.hpp"

namespace vessik::cli {

Result<std::string> request(const core::Core& core, const std::string& name,
                            const std::string& args_json) {
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto future = answer->get_future();
    core::invoke(core, name, args_json,
                 [answer](Result<std::string> result) { answer->set_value(std::move(result)); });
    return future.get();
}

Result<nlohmann::json> wait_for_job(const core::Core& core,
                                    const std::function<void(const nlohmann::json&)>& on_poll) {
    for (;;) {
        auto answer = request(core, "job_status", "{}");
        if (!answer) return fail(answer.error());
        auto job = nlohmann::json::parse(*answer);
        on_poll(job);
        if (!job.at("busy").get<bool>()) return job;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace vessik::cli
