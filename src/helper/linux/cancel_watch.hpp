// The front end's request to stop the job ({"cancel":true} on the helper's standard input),
// watched on a thread of its own while the job runs. The helper runs in a session of its own
// as root, so the terminal's Ctrl-C cannot reach it, and its caller may not signal it.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "backend/util/unique_fd.hpp"

namespace vessik::helper {

class CancelWatch {
  public:
    // Watches `in` (not owned), whose first bytes `already_read` were read with the request;
    // calls `stop` once, on the watching thread, when the request to stop comes. The end of
    // the input stops the watching, not the job.
    CancelWatch(int in, std::string already_read, std::function<void()> stop);
    // Stops watching and waits for the thread.
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

  private:
    void watch(int in, std::string pending, const std::function<void()>& stop) const;

    backend::UniqueFd wake_read_;
    backend::UniqueFd wake_write_;
    std::thread thread_;
};

}  // namespace vessik::helper
