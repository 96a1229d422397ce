// The temporary directory, read from the environment and the system at each call.
#include "backend/platform/temporary_directory.hpp"

#include <unistd.h>

#include <cstdlib>

namespace vessik::backend {

std::filesystem::path temporary_directory() {
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) return tmpdir;
#ifdef _CS_DARWIN_USER_TEMP_DIR
    char user_temp[1024];
    const std::size_t length = ::confstr(_CS_DARWIN_USER_TEMP_DIR, user_temp, sizeof user_temp);
    if (length > 0 && length <= sizeof user_temp) return user_temp;
#endif
    return "/tmp";
}

}  // namespace vessik::backend
