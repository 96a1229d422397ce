// A child's standard input prepared in full before it starts: a pipe already holding the text,
// its write end closed, so the child reads to end of file while nobody has to feed it.
#pragma once

#include <expected>
#include <string_view>

#include "backend/util/unique_fd.hpp"

namespace vessik::backend {

// The read end; the errno on failure (EMSGSIZE when the text does not fit the pipe).
std::expected<UniqueFd, int> filled_pipe(std::string_view text);

}  // namespace vessik::backend
