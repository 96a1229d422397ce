// A thread that is joined when its owner goes away, on every path out of a scope, and when it
// is replaced by another. This is the part of std::jthread the project uses (no stop token):
// libc++ hides std::jthread before release 20, and Apple's toolchains ship such a libc++.
#pragma once

#include <thread>
#include <type_traits>
#include <utility>

namespace vessik::backend {

class JoiningThread {
  public:
    JoiningThread() noexcept = default;
    // Starts `work` on a new thread; throws std::system_error as std::thread does.
    template <class Work>
    requires(!std::is_same_v<std::remove_cvref_t<Work>, JoiningThread>) explicit JoiningThread(
        Work&& work)
        : thread_(std::forward<Work>(work)) {}

    JoiningThread(JoiningThread&& other) noexcept = default;
    // The thread this one held is joined before it takes over the other's; as with
    // std::jthread, a failed join ends the process.
    JoiningThread& operator=(JoiningThread&& other) noexcept {
        if (this != &other) {
            join();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;
    ~JoiningThread() { join(); }  // as std::jthread: a failed join ends the process

    bool joinable() const noexcept { return thread_.joinable(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::thread thread_;
};

}  // namespace vessik::backend
