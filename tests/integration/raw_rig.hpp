// What the raw writer's tests share: image files, a disk the stand-in diskutil lists under a
// name of its own with a /dev node that leads to the test's target, and a writer run that
// collects every event it sent.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backend/event.hpp"
#include "backend/image_writer.hpp"
#include "backend/macos/macos_platform.hpp"
#include "tool_env.hpp"

namespace vessik::testing {

constexpr std::uint64_t MiB = 1 << 20;

// A file of `size` pseudo-random bytes (a fixed seed per size, so runs are repeatable).
inline void random_file(const fs::path& path, std::uint64_t size) {
    std::mt19937_64 random(size);
    std::string data(size, '\0');
    for (auto& byte : data) byte = static_cast<char>(random());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

// A sparse file of `size` bytes: reads as zeros, takes no space.
inline void sparse_file(const fs::path& path, std::uint64_t size) {
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

// `size` bytes of `path` from its start (a device node or a file).
inline std::string read_prefix(const std::string& path, std::uint64_t size) {
    std::ifstream in(path, std::ios::binary);
    std::string data(size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

inline std::string read_all(const fs::path& path) {
    return read_prefix(path.string(), fs::file_size(path));
}

// The stand-in tools, plus a disk "diskNNN" that the stand-in diskutil lists with the given
// size and whose node /dev/diskNNN is a symbolic link to the test's target (a loop device, a
// file, a pipe). The node is removed when the rig goes.
class RawRig : public ToolEnv {
  public:
    RawRig() {
        static std::atomic<int> serial{0};
        name_ = "disk" + std::to_string(9000000 + ::getpid() % 1000000) + "s" +
                std::to_string(serial++);
        answer("diskutil", {"unmountDisk", node()},
               {{"stdout", "Unmount of all volumes on " + name_ + " was successful\n"}});
    }
    ~RawRig() {
        std::error_code ignored;
        fs::remove(node(), ignored);
    }

    // Needs root: /dev is not writable otherwise. False, with the reason, when not possible.
    bool link_node(const std::string& target, std::string& why) {
        if (::geteuid() != 0) {
            why = "needs root to create a device node under /dev";
            return false;
        }
        std::error_code error;
        fs::create_symlink(target, node(), error);
        if (error) why = "cannot create " + node() + ": " + error.message();
        return !error;
    }

    // The stand-in diskutil lists this disk with `size` (and nothing else).
    void list_disk(std::uint64_t size) { list_disks({{name_, integer(size)}}); }
    void list_disks(const std::vector<std::pair<std::string, std::string>>& disks) {
        answer("diskutil", {"list", "-plist", "external", "physical"},
               {{"stdout", diskutil_list_plist(disks)}});
    }

    const std::string& name() const { return name_; }
    std::string node() const { return "/dev/" + name_; }
    backend::Disk disk(std::uint64_t size) const { return {node(), name_, size, false}; }

    const backend::macos::MacosPlatform platform;

  private:
    std::string name_;
};

struct WriterRun {
    Outcome outcome;
    std::vector<backend::Event> events;
};

// Mode "raw" must never reach the installer pipeline.
inline Outcome no_windows_create(const backend::ImageFile&, const backend::Disk&,
                                 backend::EventSender) {
    ADD_FAILURE() << "mode raw reached the windows pipeline";
    return fail("windows pipeline called");
}

// Runs the writer with the only sender of a fresh channel, then collects the events. The
// collection ends only once the writer has let go of its sender.
inline WriterRun run_writer(const backend::Platform& platform, const std::string& image,
                            const backend::Disk& disk) {
    auto [sender, receiver] = backend::make_event_channel();
    WriterRun run{backend::write_image(platform, image, disk, backend::Mode::raw, std::move(sender),
                                       no_windows_create),
                  {}};
    while (auto event = receiver.receive()) run.events.push_back(std::move(*event));
    return run;
}

}  // namespace vessik::testing
