/* Forced in front of every source that a macOS build compiles, by the portability check: the
 * system headers come first (their own use of these names is theirs), then every function,
 * type and flag that Linux has and macOS lacks is poisoned, so that using one in our code stops
 * the compile with its name. */
#if __has_include(<bits/stdc++.h>) && !defined(__clang__)
#include <bits/stdc++.h>
#else
/* libc++ has no single header of everything: the standard headers this project uses. */
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>
#endif
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#pragma GCC poison pipe2 dup3 accept4 ppoll
#pragma GCC poison sync_file_range syncfs posix_fadvise fallocate posix_fallocate
#pragma GCC poison O_DIRECT O_PATH O_NOATIME O_TMPFILE O_LARGEFILE
#pragma GCC poison off64_t loff_t lseek64 open64 pread64 pwrite64 stat64 fstat64 lstat64
#pragma GCC poison statx epoll_create epoll_create1 epoll_ctl epoll_wait epoll_pwait
#pragma GCC poison memfd_create splice vmsplice copy_file_range sendfile
#pragma GCC poison inotify_init inotify_init1 signalfd eventfd timerfd_create mremap
#pragma GCC poison getrandom gettid prctl sched_getaffinity clock_nanosleep
#pragma GCC poison pthread_tryjoin_np pthread_timedjoin_np pthread_getattr_np
#pragma GCC poison MAP_POPULATE SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL
#pragma GCC poison strchrnul get_current_dir_name canonicalize_file_name secure_getenv
#pragma GCC poison program_invocation_name umount2 mount_setattr sigtimedwait sigwaitinfo
