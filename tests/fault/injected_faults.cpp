// The replaced operator new and pthread_create behind injected_faults.hpp. Each counts down
// only while armed, so the rest of the program runs as usual.
#include "injected_faults.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocations_left{0};
std::atomic<int> threads_left{0};

// True when this call is the one armed to fail.
template <class T>
bool fires(std::atomic<T>& left) {
    T now = left.load(std::memory_order_relaxed);
    while (now > 0)
        if (left.compare_exchange_weak(now, now - 1)) return now == 1;
    return false;
}

}  // namespace

namespace vessik::testing {

void fail_allocation_after(long count) {
    allocations_left = count;
}
void fail_thread_creation_after(int count) {
    threads_left = count;
}
void disarm_faults() {
    allocations_left = 0;
    threads_left = 0;
}
bool fault_pending() {
    return allocations_left > 0 || threads_left > 0;
}

}  // namespace vessik::testing

void* operator new(std::size_t size) {
    if (fires(allocations_left)) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (fires(threads_left)) return EAGAIN;
    return real(thread, attr, start, arg);
}
