// A child's standard input prepared in full before it starts: a pipe already holding the text,
// so that nobody has to feed it while the child runs. Closed behind the text, the child reads to
// end of file; kept open, the parent can still say something later (a request to stop).
#pragma once

#include <expected>
#include <string_view>

#include "backend/tools/cloexec_pipe.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend {

// The read end; the errno on failure (EMSGSIZE when the text does not fit the pipe).
std::expected<UniqueFd, int> filled_pipe(std::string_view text);

// Both ends, the write end left open and non-blocking; the errno as above.
std::expected<PipeEnds, int> filled_open_pipe(std::string_view text);

}  // namespace vessik::backend
