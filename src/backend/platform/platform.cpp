// What a platform without a way of its own answers.
#include "backend/platform/platform.hpp"

namespace vessik::backend {

Outcome Platform::restore_disk(const Disk& /*target*/, std::string_view /*label*/) const {
    return fail("此系统无法恢复 U 盘");
}

Outcome Platform::power_off(const Disk& /*target*/) const {
    return fail("此系统无法让 U 盘断电");
}

}  // namespace vessik::backend
