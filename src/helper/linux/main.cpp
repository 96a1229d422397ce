// vessik-helper: runs one job as root for a front end that runs as the user. Started through
// pkexec (or directly by root) with the task (write, write-and-power-off or restore) and the
// device paths as its arguments, so that the authentication dialog says what will be done and
// names every disk; the request comes on standard input, the job's events
// go to standard output as JSON lines. It opens no window, listens on nothing and reads no
// environment but what pkexec tells it about the caller.
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "backend/linux/linux_platform.hpp"
#include "helper/linux/caller.hpp"
#include "helper/linux/job.hpp"
#include "helper/linux/termination.hpp"

int main(int argc, char** argv) {
    using namespace vessik;
    const uid_t caller = helper::caller_uid();
    helper::reset_process();
    helper::detach_from_terminal();
    const auto task = argc > 1 ? core::parse_helper_task(argv[1]) : std::nullopt;
    if (!task || argc < 3) {
        std::fputs(
            "usage: vessik-helper write|write-and-power-off|restore DEVICE_PATH... < request\n",
            stderr);
        return 2;
    }
    const std::vector<std::string_view> devices(argv + 2, argv + argc);
    // Made before the job moves into a mount namespace of its own: the namespace it is made in
    // is the system's, where it keeps looking at the system's disks and mounts. The tools that
    // read the user's bytes run as the caller.
    const backend::linux_os::LinuxPlatform platform(caller);
    return helper::run_job(platform, *task, devices, caller, STDIN_FILENO, STDOUT_FILENO);
}
