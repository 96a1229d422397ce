// A pipe whose two ends no child process inherits. The build gives one implementation: Linux
// sets the flag atomically with pipe2; elsewhere (macOS) pipe is followed by FD_CLOEXEC.
#pragma once

#include <expected>

#include "backend/util/unique_fd.hpp"

namespace vessik::backend {

struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

// The errno on failure.
std::expected<PipeEnds, int> make_cloexec_pipe();

// A connected pair of Unix stream sockets, neither end inherited by a child: Linux sets the
// flag atomically (SOCK_CLOEXEC); a Mac right after, its tool starts inheriting only the
// descriptors they name (spawn_actions.hpp).
std::expected<PipeEnds, int> make_cloexec_socket_pair();

// Receives the descriptors of one SCM_RIGHTS message on `socket` and keeps the first (the others
// are closed); an empty descriptor when the other end sent none or closed. Close-on-exec as it
// arrives where the system can (MSG_CMSG_CLOEXEC), else right after.
UniqueFd receive_cloexec_descriptor(int socket);

}  // namespace vessik::backend
