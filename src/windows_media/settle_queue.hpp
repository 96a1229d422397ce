// Settling the copied files while the copy goes on. Each file's settle waits for its data to
// reach the medium; done one after the other in the copy's own thread, every file pays that
// wait in full and the stick idles between files. Here a few threads settle and close the
// files handed over, so the copy keeps the stick busy, and every file's error is still seen
// before the copy is called done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <vector>

#include "backend/util/joining_thread.hpp"
#include "windows_media/file_copy.hpp"

namespace vessik::windows_media {

class SettleQueue {
  public:
    // `settle` must outlive the queue and may be called on `threads` threads at once; at most
    // `most_waiting` files wait for a thread, and a hand-over beyond that waits for room.
    SettleQueue(const SettleFile& settle, std::size_t threads = 4, std::size_t most_waiting = 16);
    ~SettleQueue();  // settles and closes whatever is still waiting
    SettleQueue(const SettleQueue&) = delete;
    SettleQueue& operator=(const SettleQueue&) = delete;

    // Takes `fd` over: it is settled and closed (the close checked) on a thread of the queue.
    // The errno of the first failure met so far, by any file; a file handed over after a
    // failure is closed unsettled.
    std::expected<void, int> hand_over(int fd);
    // Waits until every file handed over is settled and closed; the errno of the first failure.
    std::expected<void, int> finish();

  private:
    void work();
    std::expected<void, int> failure() const;  // with mutex_ held

    const SettleFile& settle_;
    const std::size_t most_waiting_;
    std::mutex mutex_;
    std::condition_variable work_or_end_;   // a file waits, or the queue ends
    std::condition_variable room_or_idle_;  // a file was taken or settled
    std::deque<int> waiting_;
    std::size_t settling_ = 0;
    bool ending_ = false;
    int first_error_ = 0;
    std::vector<backend::JoiningThread> threads_;  // last: started once the rest exists
};

}  // namespace vessik::windows_media
