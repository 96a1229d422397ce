// The app's command line: at most one image path, as a file manager's "Open with" passes it
// (a desktop entry's `Exec=vessik %f`).
#pragma once

#include <filesystem>
#include <optional>

namespace vessik::app {

// The first argument as a full path (made so from the working directory, as the open panel
// would give it); none when there is no argument or it is empty.
std::optional<std::filesystem::path> image_argument(int argc, const char* const* argv);

}  // namespace vessik::app
