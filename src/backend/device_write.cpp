#include "backend/device_write.hpp"

#include <unistd.h>

#include <cerrno>

#include "backend/system_error.hpp"

namespace vessik::backend {

Outcome write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_system_error());
        }
        if (n == 0) return fail("failed to write whole buffer");
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace vessik::backend
