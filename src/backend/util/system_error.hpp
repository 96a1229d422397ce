// The one rendering of a failed system call that users read: the OS description followed by
// " (os error N)".
#pragma once

#include <string>

namespace vessik::backend {

std::string system_error_text(int error_number);

// system_error_text(errno), read at the call.
std::string last_system_error();

}  // namespace vessik::backend
