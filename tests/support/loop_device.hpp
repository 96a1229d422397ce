// A loop block device over a file for tests, handed out clean and left clean. A device that
// `LOOP_CTL_GET_FREE` offers can still carry partition nodes of an earlier user (the kernel
// keeps nodes added by hand when a device is detached), and other processes on the machine
// take free devices at the same time. So binding retries when another process won the device,
// and every partition node is dropped right after binding and again before detaching.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::testing {

class LoopDevice {
  public:
    // Binds a free loop device to `backing`, with logical sectors of `sector_size` bytes (0: the
    // kernel's 512); nothing, with `why` set, when this machine cannot give one (not root, no
    // loop support, every free device taken or unclean).
    static std::optional<LoopDevice> attach(const std::filesystem::path& backing, std::string& why,
                                            std::uint32_t sector_size = 0);

    LoopDevice(LoopDevice&&) noexcept = default;
    LoopDevice& operator=(LoopDevice&& other) noexcept;
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice();

    const std::string& path() const { return path_; }     // /dev/loopN
    std::string name() const { return path_.substr(5); }  // loopN
    std::string partition(int number) const { return path_ + "p" + std::to_string(number); }

    // The device's size in bytes as the kernel reports it.
    std::uint64_t size() const;

    // Adds a node for each partition of the table on the device (the kernel here reads no
    // partition tables itself).
    Outcome add_partitions() const;

    // Drops every partition node the kernel holds for the device.
    Outcome drop_partitions() const;

  private:
    LoopDevice(std::string path, backend::UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}
    void release();

    std::string path_;
    backend::UniqueFd fd_;  // held open for the device's life: the kernel detaches it on its own
                            // (autoclear) if the test process dies
};

}  // namespace vessik::testing
