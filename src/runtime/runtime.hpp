// Wires the layers together for the executables: the host's disk platform, and the services
// the commands use on top of it.
#pragma once

#include <memory>
#include <vector>

#include "backend/platform/platform.hpp"
#include "backend/write/image_file.hpp"
#include "core/commands.hpp"
#include "core/helper_protocol.hpp"
#include "runtime/helper_client.hpp"

namespace vessik::runtime {

// The platform this build was configured for (VESSIK_PLATFORM).
std::unique_ptr<backend::Platform> make_platform();

// The front ends' services over `platform`, which must outlive them. On Linux a job's work runs
// in the privileged helper (installed_helper_path(), through pkexec unless already root); on
// macOS it runs in the process, which needs administrator rights for it.
// What a terminal adds to a job run in the helper (see HelperCommand): a descriptor (not owned)
// that becomes readable when the user wants the job stopped, and whether the helper powers the
// disk down after a job that succeeded. A job run in this process has neither: its front end
// does both itself.
struct JobControls {
    int cancel_fd = -1;
    bool eject = false;
    // Mode windows: the boot manager signed by the Windows UEFI CA 2023 goes on the stick
    // (windows_media::CreateOptions); carried to the helper in its request.
    bool boot_manager_2023 = false;
};
core::Services make_services(const backend::Platform& platform, JobControls controls = {});

// Restores `target` to an ordinary empty drive named `label` (already valid): in the helper on
// Linux, here on macOS. Either way through restore_checked.
Outcome restore_stick(const backend::Platform& platform, const backend::Disk& target,
                      const std::string& label, JobControls controls,
                      const backend::EventSender& events);

// The restore itself: only a disk that a fresh inventory lists unchanged and unmounted, with
// the same texts as a write's refusals; its status, then the platform's restore_disk.
Outcome restore_checked(const backend::Platform& platform, const backend::Disk& target,
                        std::string_view label, const backend::EventSender& events);

// Keeps the machine from sleeping while a job runs here (the front ends; the helper holds
// nothing of its own). make_services gives it to the job runner.
std::unique_ptr<backend::AwakeHold> keep_awake_for_job();

// Whether make_services runs a job's work in the privileged helper (Linux) rather than here.
bool jobs_in_helper();

// The same with the job's work always in the helper that `helper` names (Linux only).
core::Services make_helper_services(const backend::Platform& platform, HelperCommand helper);

// The services with the job's work in this very process: the helper's own, and macOS's.
core::Services make_local_services(const backend::Platform& platform,
                                   bool boot_manager_2023 = false);

// The job's work on an image opened beforehand (the helper opens it with its caller's rights).
Outcome write_opened_image(const backend::Platform& platform, backend::ImageFile image,
                           backend::Disk target, backend::Mode mode, backend::EventSender events,
                           bool boot_manager_2023 = false);

// A raw write of an image decoded by the caller, to one disk or many, where this platform runs
// jobs: in the privileged helper on Linux (the bytes go to it over a pipe, so decompression
// never runs as root), in this process on macOS. One outcome per disk of the request.
// `cancel_fd` (not owned; -1: none): once readable, the user wants the write stopped.
std::vector<Outcome> run_raw_job(const backend::Platform& platform, const core::RawRequest& request,
                                 backend::ImageSource& source, const backend::StickReporter& report,
                                 int cancel_fd = -1);

// Powers down each disk whose write succeeded (and only those, once everything reached them), as
// `held` identified it before the write (a disk without one is found as the platform finds it);
// a disk that stays powered fails with "制作完成，但 U 盘未断电: " + why.
void power_off_written(const backend::Platform& platform, const std::vector<backend::Disk>& targets,
                       const std::vector<backend::HeldDisk>& held, std::vector<Outcome>& outcomes);

// The same in this very process: the helper's own way, and macOS's.
std::vector<Outcome> run_raw_locally(const backend::Platform& platform,
                                     const core::RawRequest& request, backend::ImageSource& source,
                                     const backend::StickReporter& report);

}  // namespace vessik::runtime
