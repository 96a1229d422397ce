// The parts of the job's authorization that do not depend on how it is obtained: the right's
// name, as authopen(1) gives it, and the texts of a failure.
#include "backend/macos/disk_authorization.hpp"

namespace vessik::backend::macos {
namespace {

// Authorization.h's statuses for the user's answer. Any other status means no one could be
// asked (errAuthorizationInteractionNotAllowed: no session to show the dialog in, say).
constexpr std::int32_t denied = -60005;    // errAuthorizationDenied
constexpr std::int32_t canceled = -60006;  // errAuthorizationCanceled

}  // namespace

std::string read_write_right(const std::string& node) {
    return "sys.openfile.readwrite." + node;
}

std::string authorization_failed(std::int32_t status) {
    if (status == denied || status == canceled) return "未获得管理员授权，没有改动任何磁盘。";
    return "无法请求管理员授权（错误 " + std::to_string(status) + "），没有改动任何磁盘。";
}

}  // namespace vessik::backend::macos
