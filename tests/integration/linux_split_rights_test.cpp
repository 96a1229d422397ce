// The WIM splitter parses bytes the user brought, so it runs with the user's rights alone: a
// stand-in wimlib-imagex records who it runs as, what it may still become, which descriptors it
// holds and what it was told, while the installer's fill step splits for the unprivileged user
// `nobody` as the helper splits for its caller. Needs root to start a tool as another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "backend/linux/linux_platform.hpp"
#include "backend/linux/linux_run_as_user.hpp"
#include "backend/write/event.hpp"
#include "support/files.hpp"
#include "support/mounts.hpp"
#include "support/tool_env.hpp"
#include "support/windows_tree.hpp"
#include "windows_media/boot_manager.hpp"
#include "windows_media/create.hpp"

namespace vessik::testing {
namespace {

using nlohmann::json;

// Records, as JSON in $1's folder's record.json (the log goes beside the stand-in itself), its
// ids, its groups, whether root is still in reach, its descriptors, its environment, its
// arguments and the first bytes of its standard input.
constexpr const char* recording_tool = R"(#!/usr/bin/python3
import json, os, sys
fds = {}
for name in os.listdir('/proc/self/fd'):
    try:
        fds[name] = os.readlink('/proc/self/fd/' + name)
    except OSError:
        pass  # the listing's own descriptor, closed by now
try:
    os.setresuid(0, 0, 0)
    regained = True
except PermissionError:
    regained = False
with open('/proc/self/status') as status:
    flags = {k: v.strip() for k, v in (l.split(':', 1) for l in status) if k in ('CapEff', 'CapPrm', 'NoNewPrivs')}
record = {'uids': os.getresuid(), 'gids': os.getresgid(), 'groups': sorted(os.getgroups()),
          'regained': regained, 'fds': fds, 'args': sys.argv[1:],
          # Python sets LC_CTYPE itself under the C locale.
          'env': sorted(k for k in os.environ if k != 'LC_CTYPE'),
          'input': sys.stdin.buffer.read(16).decode('latin-1'), **flags}
with open(os.path.join(os.path.dirname(os.path.realpath(__file__)), 'record.json'), 'w') as out:
    json.dump(record, out)
)";

class SplitRights : public ::testing::Test {
  protected:
    void SetUp() override {
        VESSIK_NEED_ROOT("to start a tool as another user");
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "no user `nobody` on this system";
        nobody_ = nobody->pw_uid;
        // The stand-in's folder must be open to `nobody`, and the record writable by it.
        fs::permissions(env_.dir(), fs::perms::owner_all | fs::perms::others_read |
                                        fs::perms::others_exec | fs::perms::group_read |
                                        fs::perms::group_exec);
        env_.script("wimlib-imagex", recording_tool);
        fs::permissions(env_.bin(), fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        fs::permissions(env_.bin() / "wimlib-imagex", fs::perms::others_exec,
                        fs::perm_options::add);
        std::ofstream(env_.bin() / "record.json").close();
        ASSERT_EQ(::chown((env_.bin() / "record.json").c_str(), nobody_, 0), 0);
    }
    json record() const { return json::parse(read_file(env_.bin() / "record.json")); }

    ToolEnv env_;
    uid_t nobody_ = 0;
};

// The installer's split as the helper runs it for its caller: the tree's install.wim handed as
// standard input, the target's sources folder as descriptor 3 (its path lies in a folder only
// root may enter), nothing else; the user's ids everywhere, no way back to root.
TEST_F(SplitRights, TheSplitRunsAsTheCallerWithOnlyItsInputAndFolder) {
    const ScratchDir work;
    windows_tree(work / "tree");
    write_file(work / "tree" / "sources" / "install.wim", "MSWIM: the user's bytes");
    fs::create_directories(work / "private" / "volume");
    fs::permissions(work / "private", fs::perms::owner_all);
    // A descriptor of ours without close-on-exec must not reach the tool either.
    const backend::UniqueFd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(stray);

    const backend::linux_os::LinuxPlatform platform(nobody_);
    auto [sender, receiver] = backend::make_event_channel();
    const auto volume = work / "private" / "volume";
    ASSERT_EQ(windows_media::fill_volume(platform, work / "tree", volume,
                                         work / "tree" / "sources" / "install.wim", sender),
              Outcome{});

    const auto seen = record();
    const auto ids = json::array({nobody_, nobody_, nobody_});
    const auto gid = ::getpwuid(nobody_)->pw_gid;
    EXPECT_EQ(seen["uids"], ids);
    EXPECT_EQ(seen["gids"], json::array({gid, gid, gid}));
    const auto user = backend::linux_os::user_identity(nobody_);
    ASSERT_TRUE(user);
    auto groups = user->groups;
    std::ranges::sort(groups);
    EXPECT_EQ(seen["groups"], json(groups)) << "root's groups are gone";
    EXPECT_FALSE(seen["regained"]) << "root's ids are out of reach";
    EXPECT_EQ(seen["CapEff"], "0000000000000000");
    EXPECT_EQ(seen["CapPrm"], "0000000000000000");
    EXPECT_EQ(seen["NoNewPrivs"], "1");
    EXPECT_EQ(seen["env"], json::array({"PATH"})) << "nothing of root's environment";
    EXPECT_EQ(seen["args"],
              json::array({"split", "/proc/self/fd/0", "/proc/self/fd/3/install.swm", "3800"}));
    EXPECT_EQ(seen["input"], "MSWIM: the user'");
    // Standard input, the two captured outputs and the sources folder; nothing else of ours.
    const auto& fds = seen["fds"];
    EXPECT_EQ(fds.size(), 4u) << fds.dump();
    EXPECT_EQ(fds.value("3", ""), (volume / "sources").string());
    EXPECT_EQ(fds.value("0", ""), (work / "tree" / "sources" / "install.wim").string());
}

// boot.wim is the user's too: the tool that takes the 2023 boot manager out of it runs as the
// caller, writing into a folder of the job's (under a folder only root may enter) that is made
// the caller's for it and handed over as descriptor 3. The same way serves the ESD's export.
TEST_F(SplitRights, TheBootWimIsReadAsTheCallerIntoAFolderOfTheJobs) {
    const ScratchDir work;
    write_file(work / "boot.wim", "MSWIM: the boot image");
    const auto folder = work / "private" / "taken";
    fs::create_directories(folder);
    fs::permissions(work / "private", fs::perms::owner_all);
    fs::permissions(folder, fs::perms::owner_all);
    const backend::UniqueFd boot_wim(::open((work / "boot.wim").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(boot_wim);

    const backend::linux_os::LinuxPlatform platform(nobody_);
    // The stand-in extracts nothing: the job then says what boot.wim lacks.
    const auto taken = windows_media::extract_boot_manager_2023(platform, boot_wim.get(), folder);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with("boot.wim 中没有")) << taken.error();

    const auto seen = record();
    EXPECT_EQ(seen["uids"], json::array({nobody_, nobody_, nobody_}));
    EXPECT_EQ(seen["args"],
              json::array({"extract", "/proc/self/fd/0", "1", windows_media::boot_manager_2023_path,
                           windows_media::fonts_2023_pattern, "--dest-dir=/proc/self/fd/3",
                           "--nullglob", "--no-acls"}));
    EXPECT_EQ(seen["input"], "MSWIM: the boot ");
    EXPECT_EQ(seen["fds"].value("3", ""), folder.string());
    struct stat owner {};
    ASSERT_EQ(::stat(folder.c_str(), &owner), 0);
    EXPECT_EQ(owner.st_uid, nobody_);
    EXPECT_EQ(owner.st_mode & 07777, 0700u) << "nobody else may enter";
}

// The primitive itself: passed descriptors land where asked, whatever their numbers were, and
// a user the system does not know is never run as.
TEST_F(SplitRights, PassedDescriptorsLandWhereAskedAndUnknownUsersAreRefused) {
    const ScratchDir work;
    fs::permissions(work.path(), fs::perms::owner_all | fs::perms::others_exec);
    const backend::UniqueFd folder(::open(work.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    const backend::PassedFd pass[] = {{folder.get(), 5}};
    const auto user = backend::linux_os::user_identity(nobody_);
    ASSERT_TRUE(user);
    const auto run = backend::linux_os::run_tool_as(*user, "wimlib-imagex", {"x"}, -1, pass);
    ASSERT_TRUE(run && run->succeeded()) << (run ? run->err : std::strerror(run.error()));
    const auto seen = record();
    EXPECT_EQ(seen["fds"].value("5", ""), work.path().string());
    EXPECT_FALSE(seen["fds"].contains("3")) << seen["fds"].dump();

    const auto unknown = backend::linux_os::user_identity(4'000'000'000u);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), ESRCH);
}

}  // namespace
}  // namespace vessik::testing
