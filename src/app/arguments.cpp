// A relative argument is made absolute here, at start-up, while the working directory is still
// the one it was meant against; the job may run in another process (the privileged helper).
#include "app/arguments.hpp"

namespace vessik::app {

std::optional<std::filesystem::path> image_argument(int argc, const char* const* argv) {
    if (argc < 2 || argv[1] == nullptr || argv[1][0] == '\0') return std::nullopt;
    std::filesystem::path given(argv[1]);
    std::error_code error;
    auto full = std::filesystem::absolute(given, error);
    if (error) return given;
    return full.lexically_normal();
}

}  // namespace vessik::app
