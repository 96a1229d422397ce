// A loop block device over a file, detached again when the test ends. Tests that need one skip
// with the reason when this machine cannot give them one (not root, no loop support).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/process.hpp"
#include "backend/unique_fd.hpp"

namespace vessik::testing {

class LoopDevice {
  public:
    // Attaches a loop device to `backing`; nothing, with `why` set, when that is impossible.
    static std::optional<LoopDevice> attach(const std::filesystem::path& backing,
                                            std::string& why) {
        if (::geteuid() != 0) {
            why = "needs root to attach loop devices";
            return std::nullopt;
        }
        if (!std::filesystem::exists("/dev/loop-control")) {
            why = "no loop device support (/dev/loop-control missing)";
            return std::nullopt;
        }
        const auto run = backend::run_tool("losetup", {"--find", "--show", backing.string()});
        if (!run || !run->succeeded()) {
            why = "losetup could not attach a loop device: " + (run ? run->err : "not started");
            return std::nullopt;
        }
        std::string path = run->out;
        while (!path.empty() && path.back() == '\n') path.pop_back();
        return LoopDevice(std::move(path));
    }

    LoopDevice(LoopDevice&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    LoopDevice& operator=(LoopDevice&& other) noexcept {
        std::swap(path_, other.path_);  // the other one detaches what this one held
        return *this;
    }
    LoopDevice(const LoopDevice&) = delete;
    ~LoopDevice() {
        if (!path_.empty()) (void)backend::run_tool("losetup", {"--detach", path_});
    }

    const std::string& path() const { return path_; }

    // The device's size in bytes as the kernel reports it.
    std::uint64_t size() const {
        backend::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        std::uint64_t bytes = 0;
        if (!fd || ::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) return 0;
        return bytes;
    }

  private:
    explicit LoopDevice(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace vessik::testing
