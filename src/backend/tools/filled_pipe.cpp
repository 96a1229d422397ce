#include "backend/tools/filled_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "backend/tools/cloexec_pipe.hpp"

namespace vessik::backend {

std::expected<UniqueFd, int> filled_pipe(std::string_view text) {
    auto pipe = filled_open_pipe(text);
    if (!pipe) return std::unexpected(pipe.error());
    return std::move(pipe->read);
}

std::expected<PipeEnds, int> filled_open_pipe(std::string_view text) {
    auto pipe = make_cloexec_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    // Non-blocking, so a text larger than the pipe fails instead of waiting for a reader.
    if (::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(errno);
    while (!text.empty()) {
        const ssize_t n = ::write(pipe->write.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno == EAGAIN ? EMSGSIZE : errno);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::move(*pipe);
}

}  // namespace vessik::backend
