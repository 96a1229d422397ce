// Builds system error texts from std::generic_category, which is thread-safe where strerror
// is not.
#include "backend/util/system_error.hpp"

#include <cerrno>
#include <system_error>

namespace vessik::backend {

std::string system_error_text(int error_number) {
    return std::generic_category().message(error_number) + " (os error " +
           std::to_string(error_number) + ")";
}

std::string last_system_error() {
    return system_error_text(errno);
}

}  // namespace vessik::backend
