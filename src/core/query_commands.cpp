// The commands that only read: they take no lock except job_status, which copies the Job
// under it, and never write the Job.
#include "backend/util/utf8.hpp"
#include "core/build_facts.hpp"
#include "core/commands.hpp"

namespace vessik::core {

Result<std::string> list_devices(const Services& services) {
    const auto disks = services.disks();
    if (!disks) return fail(disks.error());
    return devices_json(*disks);
}

Result<std::string> job_status(const Shared& shared) {
    Job copy;
    {
        auto job = shared.job->lock();
        if (job.broken()) return fail(text_state_unavailable);
        copy = *job;
    }
    return job_json(copy);
}

std::string build_info() {
    const auto& facts = build_facts();
    // nlohmann's default object keeps its keys in byte order, which is the order required.
    // `platform` is the disk platform the build drives ("linux" or "macos"): the page names the
    // system's own package for the split tool by it.
    const nlohmann::json info{
        {"company", facts.company}, {"website", facts.website}, {"copyright", facts.copyright},
        {"version", facts.version}, {"time", facts.time},       {"target", facts.target},
        {"host", facts.host},       {"profile", facts.profile}, {"compiler", facts.compiler},
        {"platform", facts.platform},
    };
    return info.dump();
}

std::string pick_image_answer(const std::optional<std::filesystem::path>& chosen) {
    if (!chosen) return "null";
    return nlohmann::json(backend::lossy_utf8(chosen->native())).dump();
}

}  // namespace vessik::core
