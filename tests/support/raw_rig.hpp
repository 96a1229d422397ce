// What the raw writer's tests share: a disk the stand-in diskutil lists under a name of its
// own with a /dev node that leads to the test's target, and a writer run that collects every
// event it sent.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backend/macos/macos_platform.hpp"
#include "backend/write/event.hpp"
#include "backend/write/image_writer.hpp"
#include "support/tool_env.hpp"

namespace vessik::testing {

// The stand-in tools, plus a disk "diskNNN" that the stand-in diskutil lists with the given
// size and whose nodes /dev/diskNNN and /dev/rdiskNNN (the raw node, which the writer opens
// through the stand-in authopen) are symbolic links to the test's target (a loop device, a file,
// a pipe). The nodes are removed when the rig goes.
class RawRig : public ToolEnv {
  public:
    RawRig();
    ~RawRig();

    // Needs root: /dev is not writable otherwise. False, with the reason, when not possible.
    bool link_node(const std::string& target, std::string& why);

    // The stand-in diskutil lists this disk with `size` (and nothing else).
    void list_disk(std::uint64_t size) { list_disks({{name_, integer(size)}}); }
    void list_disks(const std::vector<std::pair<std::string, std::string>>& disks);

    const std::string& name() const { return name_; }
    std::string node() const { return "/dev/" + name_; }
    std::string raw_node() const { return "/dev/r" + name_; }
    backend::Disk disk(std::uint64_t size) const { return {node(), name_, size, false}; }

    const backend::macos::MacosPlatform platform{stand_in_tools()};

  private:
    std::string name_;
};

struct WriterRun {
    Outcome outcome;
    std::vector<backend::Event> events;
};

// Mode "raw" must never reach the installer pipeline: a test failure when it does.
Outcome no_windows_create(const backend::ImageFile&, const backend::Disk&, backend::EventSender);

// Runs the writer in mode raw with the only sender of a fresh channel, then collects the
// events. The collection ends only once the writer has let go of its sender.
WriterRun run_writer(const backend::Platform& platform, const std::string& image,
                     const backend::Disk& disk);

}  // namespace vessik::testing
