// The threads of one accepted job: the job thread folds the worker's events into the Job; the
// worker thread runs the job's work and reports how it ended.
#pragma once

#include "core/commands.hpp"

namespace vessik::core {

// Applies one event to the Job, as the job's transition table says.
void apply_event(Job& job, backend::Event event);

// Ends a job that ended abnormally as failed ("后台任务异常终止"), leaving its progress; does
// nothing when the job lock is broken.
void record_abnormal_end(Guarded<Job>& job) noexcept;

// Starts the (detached) job thread for an accepted job; the Job is already marked busy.
void launch_job(std::shared_ptr<Guarded<Job>> job, const Services& services, std::string image,
                backend::Disk target, backend::Mode mode);

}  // namespace vessik::core
