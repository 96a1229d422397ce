// The raw writer's rig; see raw_rig.hpp.
#include "support/raw_rig.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

namespace vessik::testing {

RawRig::RawRig() {
    static std::atomic<int> serial{0};
    name_ =
        "disk" + std::to_string(9000000 + ::getpid() % 1000000) + "s" + std::to_string(serial++);
    answer("diskutil", {"unmountDisk", node()},
           {{"stdout", "Unmount of all volumes on " + name_ + " was successful\n"}});
}

RawRig::~RawRig() {
    std::error_code ignored;
    fs::remove(node(), ignored);
    fs::remove(raw_node(), ignored);
}

bool RawRig::link_node(const std::string& target, std::string& why) {
    if (::geteuid() != 0) {
        why = "needs root to create a device node under /dev";
        return false;
    }
    for (const auto& link : {node(), raw_node()}) {
        std::error_code error;
        fs::create_symlink(target, link, error);
        if (error) {
            why = "cannot create " + link + ": " + error.message();
            return false;
        }
    }
    return true;
}

void RawRig::list_disks(const std::vector<std::pair<std::string, std::string>>& disks) {
    answer("diskutil", {"list", "-plist", "external", "physical"},
           {{"stdout", diskutil_list_plist(disks)}});
}

Outcome no_windows_create(const backend::ImageFile&, const backend::Disk&, backend::EventSender) {
    ADD_FAILURE() << "mode raw reached the windows pipeline";
    return fail("windows pipeline called");
}

WriterRun run_writer(const backend::Platform& platform, const std::string& image,
                     const backend::Disk& disk) {
    auto [sender, receiver] = backend::make_event_channel();
    WriterRun run{backend::write_image(platform, image, disk, backend::Mode::raw, std::move(sender),
                                       no_windows_create),
                  {}};
    while (auto event = receiver.receive()) run.events.push_back(std::move(*event));
    return run;
}

}  // namespace vessik::testing
