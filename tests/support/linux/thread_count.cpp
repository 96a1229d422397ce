// The process's threads as Linux lists them: one entry each under /proc/self/task.
#include <dirent.h>

#include "support/threads.hpp"

namespace vessik::testing {

std::optional<int> thread_count() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return std::nullopt;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
}

}  // namespace vessik::testing
