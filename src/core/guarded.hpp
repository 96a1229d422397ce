// A value behind a mutex that remembers when a holder left by an exception while holding it:
// the "broken" mark stays for the rest of the process, and every later holder sees it.
#pragma once

#include <exception>
#include <mutex>

namespace vessik::core {

template <class T>
class Guarded {
  public:
    explicit Guarded(T value) : value_(std::move(value)) {}

    class Lock {
      public:
        explicit Lock(Guarded& owner)
            : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        ~Lock() {
            if (std::uncaught_exceptions() > exceptions_) owner_.broken_ = true;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        bool broken() const { return owner_.broken_; }
        T& operator*() const { return owner_.value_; }
        T* operator->() const { return &owner_.value_; }

      private:
        Guarded& owner_;
        std::lock_guard<std::mutex> lock_;
        int exceptions_;
    };

    Lock lock() { return Lock(*this); }

  private:
    std::mutex mutex_;
    T value_;
    bool broken_ = false;
};

}  // namespace vessik::core
