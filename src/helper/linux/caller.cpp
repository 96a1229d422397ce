// PKEXEC_UID is believed only when we really run as root: pkexec sets it itself, and a helper
// started without privileges can do nothing with a borrowed identity anyway.
#include "helper/linux/caller.hpp"

#include <linux/close_range.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

#ifndef VESSIK_HELPER_PATH
#error "VESSIK_HELPER_PATH: the helper's fixed tool search path, set by the build"
#endif

namespace vessik::helper {

uid_t caller_uid() {
    const uid_t real = ::getuid();
    if (real != 0) return real;
    const char* text = ::getenv("PKEXEC_UID");
    if (!text) return real;
    const std::string_view digits(text);
    unsigned long uid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
        uid != static_cast<uid_t>(uid))
        return real;
    return static_cast<uid_t>(uid);
}

void reset_process() {
    ::clearenv();
    ::setenv("PATH", VESSIK_HELPER_PATH, 1);
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    // Through the system call: glibc 2.36 has the wrapper, older ones do not.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3, last = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < last; ++fd)
            ::close(fd);
    }
}

}  // namespace vessik::helper
