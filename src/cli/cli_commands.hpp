// The verbs of vessik-cli. Each returns the process exit status.
#pragma once

#include <string>
#include <vector>

#include "backend/platform/platform.hpp"
#include "cli/interrupt.hpp"
#include "core/dispatch.hpp"

namespace vessik::cli {

int invoke(const core::Core& core, const std::string& name, const std::string& args_json);
// The table shows where each stick's volumes are mounted (`platform`'s mount_points).
int list(const core::Core& core, const backend::Platform& platform, bool json);

struct WriteOptions {
    std::string image;
    // Whole disks, or stable links to them; mode raw: one or many, written at the same time.
    std::vector<std::string> devices;
    std::string bmap;  // the block map; empty: the one beside the image, if any
    std::string mode = "raw";
    bool yes = false;
    bool verify = false;  // read the written range back from the medium (mode raw)
    bool json = false;    // JSON lines on standard output
    bool eject = false;   // power the stick down when it is done
    // The check's Secure Boot data folder; empty: the copy built in.
    std::string secureboot_data;
    std::string boot_manager;  // mode windows: "2023" for the boot manager of the 2023 CA
};
// `interrupt` is armed once the user has confirmed; `core`'s services were made with its
// descriptor and with `options.eject`.
int write(const core::Core& core, const backend::Platform& platform, const WriteOptions& options,
          Interrupt& interrupt);

struct RestoreOptions {
    std::string device;
    std::string label;  // valid (core::volume_label)
    bool yes = false;
    bool json = false;
};
int restore(const core::Core& core, const backend::Platform& platform,
            const RestoreOptions& options, Interrupt& interrupt);

// The exit status of a job stopped by the user (128 + SIGINT, as shells report it).
inline constexpr int stopped_status = 130;

}  // namespace vessik::cli
