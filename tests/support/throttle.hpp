// A stick's speed for a loop device: cgroup-v1 blkio throttling of every write to it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace vessik::testing {

// Slows writes to one device for everyone, kernel write-back included; lifted on every path.
class Throttle {
  public:
    Throttle(const std::string& device_name, std::uint64_t bytes_per_second) {
        std::ifstream dev("/sys/block/" + device_name + "/dev");
        dev >> major_minor_;
        std::ofstream rule(rule_file);
        rule << major_minor_ << ' ' << bytes_per_second << '\n';
        active_ = rule.flush().good();
    }
    ~Throttle() {
        if (active_) std::ofstream(rule_file) << major_minor_ << " 0\n";
    }
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;
    // False where the system has no cgroup-v1 blkio throttling.
    bool active() const { return active_; }

  private:
    static constexpr const char* rule_file = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device";
    std::string major_minor_;
    bool active_ = false;
};

}  // namespace vessik::testing
