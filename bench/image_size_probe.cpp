// Prints the decompressed size that a compressed image records, found exactly as the writer finds
// it before it writes; for bench/zstd_size_check, which times it against `zstd -t`.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "backend/decode/image_decoder.hpp"
#include "backend/util/unique_fd.hpp"

int main(int argc, char** argv) {
    using namespace vessik::backend;
    if (argc != 2) {
        std::fputs("usage: vessik_image_size_probe IMAGE\n", stderr);
        return 2;
    }
    const UniqueFd fd(::open(argv[1], O_RDONLY | O_CLOEXEC));
    if (!fd) {
        std::perror(argv[1]);
        return 1;
    }
    char head[8] = {};
    (void)::pread(fd.get(), head, sizeof head, 0);
    const auto format = detect_image_format(std::string_view(head, sizeof head));
    const auto size = recorded_image_size(format, fd.get(), std::filesystem::file_size(argv[1]));
    if (!size) {
        std::fprintf(stderr, "%s\n", size.error().c_str());
        return 1;
    }
    if (*size)
        std::printf("%llu\n", static_cast<unsigned long long>(**size));
    else
        std::puts("unknown");
    return 0;
}
