// Clean loop devices for tests; see loop_device.hpp.
#include "support/loop_device.hpp"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/tools/process.hpp"
#include "backend/util/system_error.hpp"

namespace vessik::testing {

namespace fs = std::filesystem;

namespace {

// How often another process may win a free device before we give up: far more than the
// engineers' and suites' tests that ever race here at once.
constexpr int attempts = 64;

Outcome drop_partitions_of(int fd, const std::string& name) {
    const fs::path block = fs::path("/sys/block") / name;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(block, error)) {
        const auto child = entry.path().filename().string();
        if (!child.starts_with(name + "p")) continue;
        blkpg_partition part{};
        part.pno = std::stoi(child.substr(name.size() + 1));
        blkpg_ioctl_arg arg{};
        arg.op = BLKPG_DEL_PARTITION;
        arg.datalen = sizeof part;
        arg.data = &part;
        if (::ioctl(fd, BLKPG, &arg) != 0 && errno != ENXIO)
            return fail("cannot drop partition " + child + ": " +
                        backend::system_error_text(errno));
    }
    if (error) return fail("cannot list " + block.string() + ": " + error.message());
    return {};
}

}  // namespace

std::optional<LoopDevice> LoopDevice::attach(const fs::path& backing, std::string& why,
                                             std::uint32_t sector_size) {
    if (::geteuid() != 0) {
        why = "needs root to attach loop devices";
        return std::nullopt;
    }
    backend::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) {
        why = "no loop device support: /dev/loop-control: " + backend::system_error_text(errno);
        return std::nullopt;
    }
    backend::UniqueFd file(::open(backing.c_str(), O_RDWR | O_CLOEXEC));
    if (!file) {
        why = "cannot open " + backing.string() + ": " + backend::system_error_text(errno);
        return std::nullopt;
    }
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            why = "no free loop device: " + backend::system_error_text(errno);
            return std::nullopt;
        }
        std::string path = "/dev/loop" + std::to_string(number);
        backend::UniqueFd device(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!device) {
            if (errno == ENOENT || errno == ENXIO) continue;  // removed by another process
            why = "cannot open " + path + ": " + backend::system_error_text(errno);
            return std::nullopt;
        }
        loop_config config{};
        config.fd = static_cast<unsigned>(file.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        config.block_size = sector_size;
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), backing.c_str(),
                     LO_NAME_SIZE - 1);
        if (::ioctl(device.get(), LOOP_CONFIGURE, &config) != 0) {
            if (errno == EBUSY) continue;  // another process bound it first
            why = "cannot bind " + path + ": " + backend::system_error_text(errno);
            return std::nullopt;
        }
        LoopDevice loop(std::move(path), std::move(device));
        if (auto clean = loop.drop_partitions(); !clean) {
            why = loop.path() + " keeps partitions of an earlier user: " + clean.error();
            return std::nullopt;
        }
        return loop;
    }
    why = "every free loop device was taken by another process first";
    return std::nullopt;
}

LoopDevice& LoopDevice::operator=(LoopDevice&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        other.path_.clear();
    }
    return *this;
}

LoopDevice::~LoopDevice() {
    release();
}

void LoopDevice::release() {
    if (!fd_) return;
    (void)drop_partitions();
    (void)::ioctl(fd_.get(), LOOP_CLR_FD, 0);
    fd_.reset();
}

std::uint64_t LoopDevice::size() const {
    std::uint64_t bytes = 0;
    if (::ioctl(fd_.get(), BLKGETSIZE64, &bytes) != 0) return 0;
    return bytes;
}

Outcome LoopDevice::add_partitions() const {
    const auto run = backend::run_tool("partx", {"-a", path_});
    if (!run) return fail("cannot start partx: " + backend::system_error_text(run.error()));
    if (!run->succeeded()) return fail("partx -a " + path_ + ": " + run->err);
    return {};
}

Outcome LoopDevice::drop_partitions() const {
    return drop_partitions_of(fd_.get(), name());
}

}  // namespace vessik::testing
