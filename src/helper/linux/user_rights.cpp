// Only the effective ids change (and the groups, which have no effective copy): the real and
// saved ids stay root, so the helper takes its own rights back right after the open. If it
// cannot take them back it must not go on as a half-switched process: it ends at once.
#include "helper/linux/user_rights.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "backend/util/system_error.hpp"

namespace vessik::helper {
namespace {

struct UserIds {
    gid_t gid;
    std::vector<gid_t> groups;
};

// The user's primary group and every group the group database gives them.
std::optional<UserIds> user_ids(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    UserIds ids{found->pw_gid, std::vector<gid_t>(64)};
    int count = static_cast<int>(ids.groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, ids.groups.data(), &count) < 0) {
        ids.groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, ids.groups.data(), &count) < 0)
            return std::nullopt;
    }
    ids.groups.resize(static_cast<std::size_t>(count));
    return ids;
}

[[noreturn]] void cannot_return() {
    std::_Exit(3);
}

}  // namespace

Result<backend::ImageFile> open_image_as(uid_t uid, const std::string& path) {
    if (uid == ::geteuid()) return backend::open_image(path);
    const auto ids = user_ids(uid);
    if (!ids) return fail("无法读取镜像: " + backend::system_error_text(EPERM));

    std::vector<gid_t> own_groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
    if (::getgroups(static_cast<int>(own_groups.size()), own_groups.data()) < 0)
        return fail("无法读取镜像: " + backend::last_system_error());
    const gid_t own_gid = ::getegid();
    const uid_t own_uid = ::geteuid();

    // Groups and group first, while we still may change them; the user id last.
    if (::setgroups(ids->groups.size(), ids->groups.data()) != 0 || ::setegid(ids->gid) != 0 ||
        ::seteuid(uid) != 0) {
        const int error = errno;
        if (::seteuid(own_uid) != 0 || ::setegid(own_gid) != 0 ||
            ::setgroups(own_groups.size(), own_groups.data()) != 0)
            cannot_return();
        return fail("无法读取镜像: " + backend::system_error_text(error));
    }
    auto image = backend::open_image(path);
    if (::seteuid(own_uid) != 0 || ::setegid(own_gid) != 0 ||
        ::setgroups(own_groups.size(), own_groups.data()) != 0)
        cannot_return();
    return image;
}

}  // namespace vessik::helper
