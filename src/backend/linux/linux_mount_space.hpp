// Mounts that belong to one job: a mount namespace of the helper's own, in which the image and
// the stick's new volume are mounted below a root-owned 0700 folder. No other process sees
// them in its mount table, enters them or keeps them busy, and the desktop never learns of them;
// they vanish with the namespace if the helper is killed. What concerns the system's own mounts
// (the desktop's volumes of the stick, the inventory) is still done in the system's namespace,
// on a thread that joins it for the while.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend::linux_os {

// Where the job's mounts live, in the job's namespace: a private tmpfs (mode 0700, root's) over
// this folder, which the system's namespace shows as an empty root-owned 0700 folder.
inline constexpr const char* private_mount_folder = "/run/vessik";

// Moves this process (which must have a single thread) into a mount namespace of its own:
// propagation is made private before anything else, so nothing done here reaches the system;
// the copies of the system's mounts that nothing of the job needs (a file system on a device,
// or FUSE, that none of `keep` lies on) are detached, so that this namespace never keeps a
// volume that its owner unmounts busy; a private tmpfs is mounted over `folder` (created
// root-owned with mode 0700 when missing, refused when it is anything else). Nothing is
// unmounted in the system's namespace. The system error text of the step that failed.
Outcome enter_private_mounts(const std::vector<std::filesystem::path>& keep,
                             const std::filesystem::path& folder = private_mount_folder);

// The mount namespace this process is in now, to come back to (an empty descriptor where the
// system gives none).
UniqueFd current_mount_namespace();

// Runs `work` in the mount namespace `system` (from current_mount_namespace): directly when the
// calling thread is in it, else on a thread of its own that joins it and is waited for. False
// when that thread could not join it.
bool in_mount_namespace(const UniqueFd& system, const std::function<void()>& work);

// "无法进入系统的挂载空间", the text of a job step that could not reach the system's mounts.
inline constexpr const char* system_mounts_unreachable = "无法进入系统的挂载空间";

}  // namespace vessik::backend::linux_os
