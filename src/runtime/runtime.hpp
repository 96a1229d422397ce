// Wires the layers together for the executables: the host's disk platform, and the services
// the commands use on top of it.
#pragma once

#include <memory>

#include "backend/platform.hpp"
#include "core/commands.hpp"

namespace vessik::runtime {

// The platform this build was configured for (VESSIK_PLATFORM).
std::unique_ptr<backend::Platform> make_platform();

// The commands' services over `platform`, which must outlive them.
core::Services make_services(const backend::Platform& platform);

}  // namespace vessik::runtime
