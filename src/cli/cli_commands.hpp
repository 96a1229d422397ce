// The verbs of vessik-cli. Each returns the process exit status.
#pragma once

#include <string>

#include "core/dispatch.hpp"

namespace vessik::cli {

int invoke(const core::Core& core, const std::string& name, const std::string& args_json);
int list(const core::Core& core, bool json);

struct WriteOptions {
    std::string image;
    std::string device_path;
    std::string mode = "raw";
    bool yes = false;
};
int write(const core::Core& core, const WriteOptions& options);

}  // namespace vessik::cli
