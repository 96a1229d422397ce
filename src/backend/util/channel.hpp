// An unbounded first-in-first-out channel with any number of senders and one receiver. A send
// never blocks; it fails (quietly, for callers that ignore it) once the receiver is gone. The
// receiver sees "closed" only after the last sender is gone and the queue is drained. The
// receiver may also ask the senders to stop early; they look at the request when it suits them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vessik::backend {

template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        int senders = 0;
        bool receiver_alive = true;
        std::atomic<bool> stop_requested = false;
    };

  public:
    class Sender {
      public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { join(); }
        Sender(const Sender& other) : state_(other.state_) { join(); }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { leave(); }

        // False when the receiver is gone; the value is dropped then.
        bool send(T value) const {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
            state_->ready.notify_one();
            return true;
        }

        // Whether the receiver asked the senders to stop early.
        bool stop_requested() const { return state_->stop_requested.load(); }

      private:
        void join() {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        void leave() {
            if (!state_) return;  // moved from
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->ready.notify_one();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
        }

        // The next value, waiting for one; nothing once the channel is closed and drained.
        std::optional<T> receive() {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait(lock,
                               [&] { return !state_->queue.empty() || state_->senders == 0; });
            if (state_->queue.empty()) return std::nullopt;
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }

        // Asks the senders to stop; safe from any thread while the receiver lives.
        void request_stop() const { state_->stop_requested.store(true); }

      private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace vessik::backend
