// A stand-in for logind on a private system bus of its own: a real dbus-daemon on a socket in a
// scratch folder, and an org.freedesktop.login1 that answers Inhibit with one end of a pipe and
// keeps the other, so a test sees the call and sees when every copy of the lock was closed.
// While it lives, DBUS_SYSTEM_BUS_ADDRESS leads to its bus (for this process and its children).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"

struct sd_bus;
struct sd_bus_message;

namespace vessik::testing {

class StandInLogind {
  public:
    struct Call {
        std::string what, who, why, mode;
    };

    // Null, with the reason, when no bus can be started here.
    static std::unique_ptr<StandInLogind> start(std::string& why);
    ~StandInLogind();
    StandInLogind(const StandInLogind&) = delete;
    StandInLogind& operator=(const StandInLogind&) = delete;

    std::vector<Call> calls() const;
    // Whether the lock handed out for call `index` has been let go (every copy closed), waiting
    // up to `wait` for it.
    bool released(std::size_t index,
                  std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;

    // What a client that has no bus to reach is given.
    static std::string unreachable_address(const ScratchDir& dir);

    // The bus's call of Inhibit: recorded, and answered with one end of a new pipe.
    int answer_inhibit(sd_bus_message* message);

  private:
    StandInLogind() = default;
    void serve();

    ScratchDir dir_;
    pid_t daemon_ = -1;
    std::string saved_address_;
    bool had_address_ = false;
    int stop_[2] = {-1, -1};
    sd_bus* bus_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<int> lock_ends_;  // the read ends: hung up once the lock is let go
    std::thread server_;
};

}  // namespace vessik::testing
