// The front end that feeds a raw write's image closes its end of our input when it is gone or
// wants the job stopped, before or after the image's last frame. Bytes it sent may still wait
// in the pipe and in the writer's buffers, so reading would learn of it late, a whole ring of
// chunks later; the pipe's hang-up is seen at once, without taking a byte of the image.
#pragma once

#include <atomic>
#include <functional>

#include "backend/util/joining_thread.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::helper {

class HangupWatch {
  public:
    // Watches `in` (a pipe's read end, not owned); calls `hung_up` once, on the watching
    // thread, when no writer is left on it.
    HangupWatch(int in, std::function<void()> hung_up);
    // Stops watching and waits for the thread.
    ~HangupWatch();
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;

  private:
    backend::UniqueFd wake_read_;
    backend::UniqueFd wake_write_;
    backend::JoiningThread thread_;
};

}  // namespace vessik::helper
