// pthread directly, because std::thread cannot choose its stack size.
#include "app/context_thread.hpp"

#include <pthread.h>

#include <exception>

#include "backend/util/system_error.hpp"

namespace vessik::app {
namespace {

struct Job {
    Result<shell::Context> result = fail("");
};

void* build(void* data) {
    auto& job = *static_cast<Job*>(data);
    try {
        job.result = shell::build_context();
    } catch (const std::exception& e) {
        job.result = fail(e.what());  // an exception must not end the process from this thread
    }
    return nullptr;
}

}  // namespace

Result<shell::Context> build_context_on_large_stack() {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0)
        return fail("unable to create thread with 8MiB stack: " +
                    backend::system_error_text(error));
    Job job;
    pthread_t thread;
    int error = pthread_attr_setstacksize(&attributes, context_stack_size);
    if (error == 0) error = pthread_create(&thread, &attributes, build, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        return fail("unable to create thread with 8MiB stack: " +
                    backend::system_error_text(error));
    pthread_join(thread, nullptr);
    if (!job.result)
        return fail("the generated application context failed during its creation: " +
                    job.result.error());
    return job.result;
}

}  // namespace vessik::app
