// The disk platform of a macOS build: diskutil, hdiutil and plutil, flushed with F_FULLFSYNC.
#include "backend/macos/macos_platform.hpp"
#include "runtime/runtime.hpp"

namespace vessik::runtime {

std::unique_ptr<backend::Platform> make_platform() {
    return std::make_unique<backend::macos::MacosPlatform>();
}

}  // namespace vessik::runtime
