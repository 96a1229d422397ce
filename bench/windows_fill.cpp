// The installer pipeline's steps on the erased volume (copy, settle every file and the volume,
// sync) on the macOS platform, timed: what bench/windows_copy compares with cp -r + sync.
// usage: vessik_windows_fill TREE VOLUME   (prints the wall time in seconds)
#include <chrono>
#include <cstdio>

#include "backend/macos/macos_platform.hpp"
#include "windows_media/create.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TREE VOLUME\n", argv[0]);
        return 2;
    }
    // The system's sync, not a stand-in: both sides of the comparison end with the same one.
    const vessik::backend::macos::MacosPlatform platform(vessik::backend::ToolPath{{"/bin"}});
    // Nobody asks this run to stop; the receiver only has to exist.
    auto [events, receiver] = vessik::backend::Channel<vessik::backend::Event>::make();
    const auto start = std::chrono::steady_clock::now();
    const auto filled =
        vessik::windows_media::fill_volume(platform, argv[1], argv[2], std::nullopt, events);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!filled) {
        std::fprintf(stderr, "%s\n", filled.error().c_str());
        return 1;
    }
    std::printf("%.3f\n", took.count());
    return 0;
}
