// Files for tests: scratch directories, small and sparse files, reading files and device nodes
// back, and trees too deep for the standard library's own helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vessik::testing {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MiB = 1 << 20;

// A new private directory under /tmp (or `parent`), removed with everything in it at the end.
class ScratchDir {
  public:
    explicit ScratchDir(const fs::path& parent = "/tmp");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// Writes `content` to `path`, creating its parent directories.
void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// A file of `size` bytes that reads as zeros and takes (almost) no space.
void sparse_file(const fs::path& path, std::uint64_t size);

// A file of `size` pseudo-random bytes, the same for the same size in every run.
void random_file(const fs::path& path, std::uint64_t size);

// `count` bytes from the system's random source.
std::string random_bytes(std::size_t count);

// Up to `count` bytes of `path` from its start (a file or a device node).
std::string read_prefix(const fs::path& path, std::uint64_t count);
std::string read_all(const fs::path& path);

// A new scratch directory for deep trees: on a memory file system where one is at hand, since
// creating and removing thousands of directories on a disk is slow. The caller removes it.
fs::path deep_scratch();

// Removes a tree of any depth (the standard library's removal gives up on very deep ones).
void remove_tree(const fs::path& dir);

// Nests `depth` directories named "d" below `root` with a file "leaf" of `leaf_bytes` bytes at
// the bottom, built relative to each parent since a deep level's full path is too long.
void deep_tree(const fs::path& root, int depth, std::size_t leaf_bytes);

}  // namespace vessik::testing
