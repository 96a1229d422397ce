// The finished volume's last flush on a Mac: a file system that refuses F_FULLFSYNC on its root
// must not fail a stick whose files were all written and fsynced; any other error still fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

#include "backend/macos/full_fsync.hpp"
#include "backend/util/unique_fd.hpp"
#include "support/files.hpp"

namespace vessik::backend::macos {
namespace {

template <int Errno>
std::expected<void, int> answers(int) {
    if constexpr (Errno == 0)
        return {};
    else
        return std::unexpected(Errno);
}

struct Case {
    const char* name;
    FullFlush full_flush;
    int expected_errno;  // 0: settled
};

TEST(MacosSettleVolume, RefusedFullFlushFallsBackAndRealErrorsFail) {
    const Case cases[] = {
        {"full flush works", answers<0>, 0},
        {"no such request (ENOTTY)", answers<ENOTTY>, 0},
        {"not supported (ENOTSUP)", answers<ENOTSUP>, 0},
        {"not for a directory (EINVAL)", answers<EINVAL>, 0},
        {"write-back failed (EIO)", answers<EIO>, EIO},
        {"volume gone (ENXIO)", answers<ENXIO>, ENXIO},
    };
    testing::ScratchDir volume;
    const UniqueFd root(::open(volume.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settled = settle_volume_root(root.get(), c.full_flush);
        EXPECT_EQ(settled ? 0 : settled.error(), c.expected_errno);
    }
}

TEST(MacosSettleVolume, FallbackReportsTheRootsOwnFsyncFailure) {
    // A root that is no longer open: the fallback's fsync must say so, not claim success.
    EXPECT_EQ(settle_volume_root(-1, answers<ENOTTY>).error(), EBADF);
}

}  // namespace
}  // namespace vessik::backend::macos
