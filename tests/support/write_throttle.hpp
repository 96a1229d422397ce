// Slows writes to one block device for every process, the kernel's own write-back included
// (cgroup v1 blkio, root group): a loop device then takes as long as a slow stick, so that a
// test can act while a job is under way. Lifted on every path.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace vessik::testing {

class WriteThrottle {
  public:
    static constexpr const char* rules = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device";

    WriteThrottle(const std::string& device_name, std::uint64_t bytes_per_second) {
        std::ifstream dev("/sys/block/" + device_name + "/dev");
        dev >> major_minor_;
        std::ofstream rule(rules);
        rule << major_minor_ << ' ' << bytes_per_second << '\n';
        active_ = rule.flush().good();
    }
    ~WriteThrottle() {
        if (active_) std::ofstream(rules) << major_minor_ << " 0\n";
    }
    WriteThrottle(const WriteThrottle&) = delete;
    WriteThrottle& operator=(const WriteThrottle&) = delete;
    bool active() const { return active_; }

  private:
    std::string major_minor_;
    bool active_ = false;
};

}  // namespace vessik::testing
