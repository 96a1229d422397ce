// Plain POSIX has no list of a process's threads; the tests that compare counts skip that part.
#include "support/threads.hpp"

namespace vessik::testing {

std::optional<int> thread_count() {
    return std::nullopt;
}

}  // namespace vessik::testing
