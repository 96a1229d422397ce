// The medium readers on hostile bytes: each input is an image, read in both modes (partition
// tables, El Torito, FAT, the ISO's ISO9660 and UDF sides). Any result is fine; a crash, a
// sanitizer report or a hang is a finding. The seeds are small real images, so the mutations
// land in real structures.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/write/image_file.hpp"
#include "boot_check/medium.hpp"

namespace {

// One scratch file, rewritten for each input.
int scratch() {
    static const int fd = [] {
        std::string name = "/tmp/vessik-fuzz-medium-XXXXXX";
        const int made = ::mkstemp(name.data());
        if (made < 0) std::abort();
        ::unlink(name.c_str());
        return made;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int fd = scratch();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    struct stat st {};
    if (::fstat(fd, &st) != 0) std::abort();
    for (const auto mode : {vessik::boot_check::Mode::raw, vessik::boot_check::Mode::windows}) {
        const vessik::backend::ImageFile image(vessik::backend::UniqueFd(::dup(fd)), "fuzz", size,
                                               st.st_dev, st.st_ino);
        (void)vessik::boot_check::read_medium(image, mode);
    }
    return 0;
}
