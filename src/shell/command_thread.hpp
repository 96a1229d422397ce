// The one thread on which the page's commands run, so that the GUI thread keeps painting
// while an outside tool runs. Commands run one after another, in the order they arrive.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vessik::shell {

class CommandThread {
  public:
    CommandThread();
    // Finishes the command in progress, drops the queued ones and joins the thread.
    ~CommandThread();
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    void post(std::function<void()> work);

  private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace vessik::shell
