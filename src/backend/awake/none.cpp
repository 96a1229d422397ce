// A system without a service to keep it awake (or a build without its library): nothing is
// held, and jobs run as they would anyway.
#include "backend/platform/keep_awake.hpp"

namespace vessik::backend {

std::unique_ptr<AwakeHold> keep_awake(std::string_view /*why*/) {
    return nullptr;
}

}  // namespace vessik::backend
