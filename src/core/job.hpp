// The state of the current or the last job, the one record the whole process shares.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/write/status_texts.hpp"
#include "core/guarded.hpp"

namespace vessik::core {

inline constexpr const char* status_startup = "请选择镜像和目标设备。";
inline constexpr const char* status_checking = backend::status_checking;
inline constexpr const char* status_writing = backend::status_writing;
inline constexpr const char* status_done = backend::status_done;
inline constexpr const char* status_worker_died = "后台任务异常终止";
inline constexpr const char* text_state_unavailable = "任务状态不可用";

struct Job {
    bool busy = false;
    float progress = 0;
    std::string status = status_startup;
    bool error = false;

    bool operator==(const Job&) const = default;
};

// What the shell keeps for the core: one handle to the one Job, behind the job lock.
struct Shared {
    std::shared_ptr<Guarded<Job>> job = std::make_shared<Guarded<Job>>(Job{});
};

// {"busy","progress","status","error"} in this order; progress in the shortest form that
// reads back as the same 32-bit float, null when it is not finite.
std::string job_json(const Job& job);

// The shortest decimal text that reads back as the same float; "null" when not finite.
std::string float_json(float value);

}  // namespace vessik::core
