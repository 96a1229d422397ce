// See threads.hpp.
#include "support/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

namespace vessik::testing {

void on_small_stack(std::function<void()> work) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, std::size_t{512} * 1024);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(::pthread_create(&thread, &attr, body, &work), 0);
    ::pthread_attr_destroy(&attr);
    ::pthread_join(thread, nullptr);
}

}  // namespace vessik::testing
