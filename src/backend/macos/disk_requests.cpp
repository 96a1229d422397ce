// Where Apple's <sys/disk.h> is missing (a build of the macOS platform elsewhere, against
// stand-in tools), the request numbers are spelled out as xnu's bsd/sys/disk.h defines them, so
// the code still compiles; they are sent only on macOS: another kernel reads these numbers as
// requests of its own.
#include "backend/macos/disk_requests.hpp"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

#ifdef __APPLE__
#include <sys/disk.h>
#endif

namespace vessik::backend::macos {
namespace {

// BSD's encoding: direction (IOC_OUT 0x40000000, IOC_IN 0x80000000, IOC_VOID 0x20000000), the
// argument's size << 16, the group 'd' << 8, the number.
constexpr unsigned long get_block_size_request = 0x40046418;     // _IOR('d', 24, uint32_t)
constexpr unsigned long synchronize_request = 0x80186416;        // _IOW('d', 22, dk_synchronize_t)
constexpr unsigned long synchronize_cache_request = 0x20006416;  // _IO('d', 22)

#ifdef __APPLE__
constexpr bool on_macos = true;
static_assert(DKIOCGETBLOCKSIZE == get_block_size_request);
#ifdef DKIOCSYNCHRONIZE
static_assert(DKIOCSYNCHRONIZE == synchronize_request);
using SynchronizeRange = dk_synchronize_t;
constexpr bool range_request = true;
#else
static_assert(DKIOCSYNCHRONIZECACHE == synchronize_cache_request);
#endif
#else
constexpr bool on_macos = false;
#endif

#if !defined(__APPLE__) || !defined(DKIOCSYNCHRONIZE)
// dk_synchronize_t: offset and length 0 ask for the whole disk; no options.
struct SynchronizeRange {
    std::uint64_t offset;
    std::uint64_t length;
    std::uint32_t options;
    std::uint8_t reserved[4];
};
constexpr bool range_request = !on_macos;
#endif
static_assert(sizeof(SynchronizeRange) == 24);

int request(int fd, unsigned long number, void* argument) {
    int result;
    do result = ::ioctl(fd, number, argument);
    while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

std::expected<std::size_t, int> disk_block_size(int fd) {
    if constexpr (!on_macos) return std::unexpected(ENOTTY);
    std::uint32_t size = 0;
    if (request(fd, get_block_size_request, &size) != 0) return std::unexpected(errno);
    return size;
}

std::expected<void, int> synchronize_disk_cache(int fd) {
    if constexpr (!on_macos) return std::unexpected(ENOTTY);
    SynchronizeRange whole{};
    const int result = range_request ? request(fd, synchronize_request, &whole)
                                     : request(fd, synchronize_cache_request, nullptr);
    if (result != 0) return std::unexpected(errno);
    return {};
}

}  // namespace vessik::backend::macos
