// The verbs of vessik-cli. Each returns the process exit status.
#pragma once

#include <string>
#include <vector>

#include "backend/platform/platform.hpp"
#include "core/dispatch.hpp"

namespace vessik::cli {

int invoke(const core::Core& core, const std::string& name, const std::string& args_json);
int list(const core::Core& core, bool json);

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
};
int write(const core::Core& core, const backend::Platform& platform, const WriteOptions& options);

}  // namespace vessik::cli
