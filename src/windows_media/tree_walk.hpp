// tree_walk: the one walk over a mounted image that the inspection and the copy share. The
// image's owner can rewrite the file under the loop device at any moment, so nothing read from
// it is trusted between two reads: every entry is reached from its parent's open descriptor,
// never through a path, with symbolic links refused rather than followed; every descriptor is
// checked (fstat) to be a regular file or a directory before it is used; a directory met twice
// is refused, which also ends any loop; and the walk is bounded in depth and in entries. FAT's
// own name rules are checked on every directory listing.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::windows_media {

// Every level of a path costs Windows at least two of the 260 characters of its MAX_PATH, so
// Windows setup cannot use anything nested deeper than this; real images nest fewer than ten.
inline constexpr std::size_t max_tree_depth = 128;
// Windows images hold a few thousand entries; a million would not fit a FAT32 stick at one
// cluster each, and walking them still takes only seconds.
inline constexpr std::size_t max_tree_entries = 1'000'000;

struct WalkLimits {
    std::size_t depth = max_tree_depth;      // directories below the start, at most
    std::size_t entries = max_tree_entries;  // entries listed in the whole walk, at most
};

// Why a walk ended early.
enum class Refusal {
    system,    // a call failed: `text` is the system error text
    symlink,   // a symbolic link
    special,   // a device, socket or pipe (or a directory where a file was opened)
    repeated,  // a directory met before (same device and inode)
    too_deep,  // a directory nested deeper than the depth limit
    too_many,  // more entries than the entry limit
    names,     // two names of one directory that FAT takes for one: `text` says which
    visitor,   // the visitor's own failure: `text` is final
};

struct WalkFault {
    Refusal kind;
    std::string path;  // the entry, relative to the root and shown as text ("" for the root)
    std::string text;  // see Refusal; the reason text otherwise
};

// The reason texts of the refusals that carry no text of their own.
std::string refusal_text(Refusal kind);

// A path relative to the root as shown to the user: invalid UTF-8 replaced, backslashes as "/".
std::string shown_path(const std::filesystem::path& relative);

// A regular file the walk met, as its directory's listing showed it (not opened).
struct TreeFile {
    int dir_fd;                             // the directory holding it
    const std::string& name;                // its name there
    const std::filesystem::path& relative;  // its path from the root
    const struct stat& status;              // fstatat without following links
};

class TreeVisitor {
  public:
    virtual ~TreeVisitor() = default;
    // A directory below the start, checked and listed, before any of its entries.
    virtual Outcome enter(const std::string& name, const std::filesystem::path& relative) = 0;
    // After the last entry of the directory entered last.
    virtual void leave() = 0;
    virtual Outcome file(const TreeFile& file) = 0;
};

// Walks the tree below `dir`, whose path relative to the root is `start` ("" for the root), in
// listing order, depth first, calling `visitor` for what it meets. The first fault ends it.
std::expected<void, WalkFault> walk_tree(const std::filesystem::path& dir,
                                         const std::filesystem::path& start, TreeVisitor& visitor,
                                         const WalkLimits& limits = {});

// Opens the entry `name` of the directory `dir_fd` for reading without following a link or
// blocking on a pipe, and checks the descriptor: it must be a regular file.
std::expected<backend::UniqueFd, WalkFault> open_tree_file(int dir_fd, const std::string& name,
                                                           const std::filesystem::path& relative);

// Opens `relative` below `root` the same way, every directory on the way included: what a
// separate tool may then read through the descriptor is what was checked. The text of a failure
// is "复制失败: " + the entry + ": " + the reason.
Result<backend::UniqueFd> open_tree_file(const std::filesystem::path& root,
                                         const std::filesystem::path& relative);

}  // namespace vessik::windows_media
