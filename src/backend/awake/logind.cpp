// logind's inhibitor lock over the system bus: Inhibit("sleep:idle", "Vessik", why, "block")
// answers a file descriptor, and the lock lasts until the last copy of it is closed. No bus, no
// logind, or a refusal leaves nothing held; that is not an error.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "backend/platform/keep_awake.hpp"

namespace vessik::backend {
namespace {

// A logind that does not answer must not hold a job up for long.
constexpr std::uint64_t call_timeout_usec = 5'000'000;

class InhibitorLock : public AwakeHold {
  public:
    explicit InhibitorLock(int fd) : fd_(fd) {}
    ~InhibitorLock() override { ::close(fd_); }
    InhibitorLock(const InhibitorLock&) = delete;
    InhibitorLock& operator=(const InhibitorLock&) = delete;

  private:
    int fd_;
};

struct BusCall {
    sd_bus* bus = nullptr;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusCall() {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        sd_bus_flush_close_unref(bus);
    }
};

}  // namespace

std::unique_ptr<AwakeHold> keep_awake(std::string_view why) {
    BusCall c;
    // Honours DBUS_SYSTEM_BUS_ADDRESS, as every client of the system bus does.
    if (sd_bus_open_system(&c.bus) < 0) return nullptr;
    if (sd_bus_message_new_method_call(c.bus, &c.call, "org.freedesktop.login1",
                                       "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       "Inhibit") < 0)
        return nullptr;
    const std::string reason(why);
    if (sd_bus_message_append(c.call, "ssss", "sleep:idle", "Vessik", reason.c_str(), "block") < 0)
        return nullptr;
    if (sd_bus_call(c.bus, c.call, call_timeout_usec, &c.error, &c.reply) < 0) return nullptr;
    int fd = -1;
    if (sd_bus_message_read(c.reply, "h", &fd) < 0 || fd < 0) return nullptr;
    // The reply owns the received descriptor and closes it with the message: keep a copy.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return nullptr;
    return std::make_unique<InhibitorLock>(own);
}

}  // namespace vessik::backend
