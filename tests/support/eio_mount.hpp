// A file system of ours (tests/fuse/eio_fs.c) whose one file fails with EIO past an offset, or
// (Kind::drop) acknowledges and silently discards writes past it, mounted for one test: a loop
// device over that file is a disk whose medium goes bad there, or a stick that lies.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "backend/tools/process.hpp"

namespace vessik::testing {

class EioMount {
  public:
    enum class Kind { fail, drop };

    // `name`: the mount point's, in `dir` (one ending in ".usb-stick" makes the test helper's
    // lsblk show a loop device over its file as a stick).
    EioMount(const std::filesystem::path& dir, std::uint64_t size, std::uint64_t limit,
             std::string& why, Kind kind = Kind::fail, const std::string& name = "eio")
        : mountpoint_(dir / name) {
        if (!std::filesystem::exists("/dev/fuse")) {
            why = "no FUSE support (/dev/fuse missing)";
            return;
        }
        std::filesystem::create_directory(mountpoint_);
        std::vector<std::string> args{std::to_string(size), std::to_string(limit),
                                      mountpoint_.string()};
        if (kind == Kind::drop) args.push_back("drop");
        const auto run = backend::run_tool(VESSIK_EIO_FS, args);
        mounted_ = run && run->succeeded();
        if (!mounted_)
            why = "cannot mount the EIO file system: " + (run ? run->err : "not started");
    }
    ~EioMount() {
        if (mounted_) (void)backend::run_tool("fusermount3", {"-u", mountpoint_.string()});
    }
    explicit operator bool() const { return mounted_; }
    std::filesystem::path file() const { return mountpoint_ / "disk"; }
    // Moves the offset past which writes fail; false when the file system refused.
    bool set_limit(std::uint64_t limit) const {
        std::ofstream control(mountpoint_ / "limit");
        control << limit << std::flush;
        return static_cast<bool>(control);
    }

  private:
    std::filesystem::path mountpoint_;
    bool mounted_ = false;
};

}  // namespace vessik::testing
