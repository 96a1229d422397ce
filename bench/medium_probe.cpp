// Reads an image's boot medium as a check does and prints what it found, with the bytes it
// read or decoded; for bench/boot_check, which compares that figure with the image's size.
#include <cstdio>
#include <cstring>
#include <string>

#include "backend/write/image_file.hpp"
#include "boot_check/medium.hpp"

int main(int argc, char** argv) {
    using namespace vessik;
    if (argc != 3 || (std::strcmp(argv[2], "raw") != 0 && std::strcmp(argv[2], "windows") != 0)) {
        std::fputs("usage: vessik_medium_probe IMAGE raw|windows\n", stderr);
        return 2;
    }
    auto image = backend::open_image(argv[1]);
    if (!image) {
        std::fprintf(stderr, "%s\n", image.error().c_str());
        return 1;
    }
    const auto mode =
        std::strcmp(argv[2], "raw") == 0 ? boot_check::Mode::raw : boot_check::Mode::windows;
    auto medium = boot_check::read_medium(*image, mode);
    if (!medium) {
        std::fprintf(stderr, "%s\n", medium.error().c_str());
        return 1;
    }
    const auto& f = medium->facts;
    std::printf("mbr=%d gpt=%d iso9660=%d el_torito_efi=%d windows_installer=%d\n",
                f.mbr_boot_signature, f.gpt, f.iso9660, f.el_torito_efi, f.windows_installer);
    for (const auto& l : medium->loaders)
        std::printf("loader %s %zu\n", l.path.c_str(), l.bytes.size());
    std::printf("bytes_read %llu\n", static_cast<unsigned long long>(f.bytes_read));
    return 0;
}
