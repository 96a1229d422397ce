// The five commands the page calls, and what they need from the layers below. Answers are
// JSON texts; failures are the texts the page shows.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/disk.hpp"
#include "backend/platform/keep_awake.hpp"
#include "backend/util/result.hpp"
#include "backend/write/event.hpp"
#include "backend/write/mode.hpp"
#include "core/job.hpp"
#include "core/records.hpp"

namespace vessik::core {

// The disk layer as the commands use it: a fresh inventory, and the work of one job.
struct Services {
    std::function<Result<std::vector<backend::Disk>>()> disks;
    std::function<Outcome(std::string image, backend::Disk target, backend::Mode mode,
                          backend::EventSender events)>
        write_image;
    // Held by the job thread from before the work starts until the job has ended, however it
    // ended; none (or a null hold) keeps nothing awake.
    std::function<std::unique_ptr<backend::AwakeHold>()> keep_awake;
};

Result<std::string> list_devices(const Services& services);
Result<std::string> job_status(const Shared& shared);
std::string build_info();

// The answer of pick_image for a dialog outcome: the path as text (invalid UTF-8 replaced by
// U+FFFD), or null when the user cancelled or the dialog failed.
std::string pick_image_answer(const std::optional<std::filesystem::path>& chosen);

struct StartJob {
    std::string image;
    SelectedDevice device;
    std::string mode;
    std::string confirmation;
};

// What start_job accepted: the image path, the disk of the fresh inventory (not the page's
// selection) and the mode.
struct CheckedJob {
    std::string image;
    backend::Disk target;
    backend::Mode mode;
};

// start_job's checks, in its order: the confirmation, the disk in a fresh inventory, the mode.
Result<CheckedJob> check_job(const Services& services, StartJob request);

// Checks the choice, marks the Job busy and starts the job's threads; answers at once.
Outcome start_job(const Shared& shared, const Services& services, StartJob request);

}  // namespace vessik::core
