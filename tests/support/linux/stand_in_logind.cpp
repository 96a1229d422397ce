// The stand-in logind; see stand_in_logind.hpp. The daemon says its address once it listens, so
// the bus is ready when start() returns; the stand-in owns its name before start() returns too.
#include "support/stand_in_logind.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

extern char** environ;

namespace vessik::testing {
namespace {

constexpr const char* bus_config = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

int on_inhibit(sd_bus_message* message, void* self, sd_bus_error* /*error*/) {
    return static_cast<StandInLogind*>(self)->answer_inhibit(message);
}

const sd_bus_vtable manager_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// The daemon's first line on its standard output: its address, once it listens.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

}  // namespace

std::string StandInLogind::unreachable_address(const ScratchDir& dir) {
    return "unix:path=" + (dir / "no-bus").string();
}

std::unique_ptr<StandInLogind> StandInLogind::start(std::string& why) {
    std::unique_ptr<StandInLogind> self(new StandInLogind());
    const auto socket = self->dir_ / "system_bus_socket";
    std::string config = bus_config;
    config.replace(config.find("@SOCKET@"), 8, socket.string());
    write_file(self->dir_ / "bus.conf", config);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        why = "no pipe for dbus-daemon";
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string config_arg = "--config-file=" + (self->dir_ / "bus.conf").string();
    std::vector<std::string> args{"dbus-daemon", config_arg, "--nofork", "--nopidfile",
                                  "--print-address"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawnp(&self->daemon_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        self->daemon_ = -1;
        why = "dbus-daemon cannot be started (package dbus-daemon)";
        return nullptr;
    }
    const std::string address = read_line(out[0]);
    ::close(out[0]);
    if (address.empty()) {
        why = "dbus-daemon did not start its bus";
        return nullptr;
    }

    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        why = "sd_bus_new failed";
        return nullptr;
    }
    self->bus_ = bus;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_negotiate_fds(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", manager_vtable,
                                 self.get()) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
        why = "the stand-in cannot serve on its bus";
        return nullptr;
    }
    if (::pipe2(self->stop_, O_CLOEXEC) != 0) {
        why = "no pipe";
        return nullptr;
    }
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        self->had_address_ = true;
        self->saved_address_ = old;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    self->server_ = std::thread([s = self.get()] { s->serve(); });
    return self;
}

StandInLogind::~StandInLogind() {
    if (server_.joinable()) {
        const char stop = 's';
        (void)!::write(stop_[1], &stop, 1);
        server_.join();
    }
    if (had_address_)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address_.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    sd_bus_flush_close_unref(bus_);
    for (const int fd : {stop_[0], stop_[1]})
        if (fd >= 0) ::close(fd);
    for (const int fd : lock_ends_) ::close(fd);
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
}

int StandInLogind::answer_inhibit(sd_bus_message* message) {
    auto& self = *this;
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (int r = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode); r < 0) return r;
    int lock[2];
    if (::pipe2(lock, O_CLOEXEC) != 0) return -errno;
    {
        std::lock_guard hold(self.mutex_);
        self.calls_.push_back({what, who, why, mode});
        self.lock_ends_.push_back(lock[0]);
    }
    // The reply carries its own copy of the write end; this one goes at once, as logind's does.
    const int r = sd_bus_reply_method_return(message, "h", lock[1]);
    ::close(lock[1]);
    return r;
}

void StandInLogind::serve() {
    for (;;) {
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) return;
        if (processed > 0) continue;
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                         {stop_[0], POLLIN, 0}};
        int timeout = -1;
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t now_usec = now.tv_sec * 1'000'000ull + now.tv_nsec / 1000;
            timeout = until > now_usec ? static_cast<int>((until - now_usec + 999) / 1000) : 0;
        }
        ::poll(fds, 2, timeout);
        if (fds[1].revents != 0) return;
    }
}

std::vector<StandInLogind::Call> StandInLogind::calls() const {
    std::lock_guard hold(mutex_);
    return calls_;
}

bool StandInLogind::released(std::size_t index, std::chrono::milliseconds wait) const {
    int fd = -1;
    {
        std::lock_guard hold(mutex_);
        if (index >= lock_ends_.size()) return false;
        fd = lock_ends_[index];
    }
    pollfd end{fd, POLLIN, 0};
    return ::poll(&end, 1, static_cast<int>(wait.count())) == 1 && (end.revents & POLLHUP) != 0;
}

}  // namespace vessik::testing
