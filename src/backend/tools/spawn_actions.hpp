// The file actions of a posix_spawn call, released on every path: each tool start sets up the
// child's standard descriptors through them.
#pragma once

#include <spawn.h>

namespace vessik::backend {

class SpawnActions {
  public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// The attributes of every tool start. On a Mac a child inherits only the descriptors its file
// actions name (POSIX_SPAWN_CLOEXEC_DEFAULT): a descriptor another thread has just made and not
// yet marked close-on-exec (a Mac has no SOCK_CLOEXEC, no MSG_CMSG_CLOEXEC) cannot leak into a
// tool started meanwhile, where it would keep a socket open or a disk busy. Elsewhere the
// descriptors are created close-on-exec in the first place.
class SpawnAttributes {
  public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attributes_);
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_CLOEXEC_DEFAULT);
#endif
    }
    ~SpawnAttributes() {
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const {
        return &attributes_;
    }

  private:
    posix_spawnattr_t attributes_;
};

}  // namespace vessik::backend
