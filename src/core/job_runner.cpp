// One job thread and one worker thread per job. The worker sends Finished only when the work
// returned; if the work throws, the worker's sending ends are dropped without it, the channel
// closes, and the job thread, seeing the abnormal end, records it. The job lock is taken once
// per event and never while waiting.
#include "core/job_runner.hpp"

#include <atomic>
#include <thread>

#include "backend/util/joining_thread.hpp"

namespace vessik::core {

using backend::Event;
using backend::EventSender;

void apply_event(Job& job, Event event) {
    std::visit(
        [&](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, backend::Progress>) {
                job.progress = e.fraction;
                job.status = status_writing;
            } else if constexpr (std::is_same_v<E, backend::Status>) {
                job.status = std::move(e.text);
            } else {
                job.busy = false;
                if (e.outcome) {
                    job.progress = 1;
                    job.status = status_done;
                } else {
                    job.status = std::move(e.outcome.error());
                    job.error = true;
                }
            }
        },
        std::move(event));
}

namespace {

// Runs the work; false when it ended abnormally (an exception escaped it). `events` is taken
// by value: the worker's sending end goes when this returns or throws, which is what closes
// the channel for the job thread.
bool run_worker(const Services& services, std::string image, backend::Disk target,
                backend::Mode mode,
                EventSender events) {  // NOLINT(performance-unnecessary-value-param)
    try {
        Outcome outcome = services.write_image(std::move(image), std::move(target), mode, events);
        events.send(backend::Finished{std::move(outcome)});
        return true;
    } catch (...) {
        return false;
    }
}

void run_job(Guarded<Job>& job, const Services& services, std::string image, backend::Disk target,
             backend::Mode mode) {
    // Released when this returns or throws: after the last event, the worker joined.
    const auto awake = services.keep_awake ? services.keep_awake() : nullptr;
    auto [sender, receiver] = backend::make_event_channel();
    bool worker_ok = false;  // written by the worker, read after the join
    {
        // Joins on every way out of this block: an exception on this thread must not meet a
        // joinable thread (that ends the process), nor leave the worker using this frame.
        backend::JoiningThread worker;
        try {
            worker = backend::JoiningThread([&, sender = std::move(sender)]() mutable {
                worker_ok = run_worker(services, std::move(image), std::move(target), mode,
                                       std::move(sender));
            });
        } catch (...) {
            // No worker (no thread or no memory for one): the sender went with it, so the
            // channel is closed, and the job ends below as an abnormal end.
        }
        while (auto event = receiver.receive()) {
            auto locked = job.lock();
            if (!locked.broken()) apply_event(*locked, std::move(*event));
        }
    }
    if (!worker_ok) record_abnormal_end(job);
}

}  // namespace

void record_abnormal_end(Guarded<Job>& job) noexcept {
    std::string text;
    try {
        text = status_worker_died;  // allocated before the lock, so the holder cannot fail
    } catch (...) {
        // Out of memory even for the text: the job still ends, with the text it had.
    }
    try {
        auto locked = job.lock();
        if (locked.broken()) return;
        locked->busy = false;
        locked->error = true;
        if (!text.empty()) locked->status.swap(text);
    } catch (...) {
        // The lock itself failed: nothing is left to record with.
    }
}

void launch_job(std::shared_ptr<Guarded<Job>> job, const Services& services, std::string image,
                backend::Disk target, backend::Mode mode) {
    std::thread([job = std::move(job), services, image = std::move(image),
                 target = std::move(target), mode]() mutable {
        // Whatever ends this thread early (no channel, no memory for an event), the worker has
        // been joined by then; the job ends as failed, unless a holder left the job lock broken,
        // which is then what the page sees.
        try {
            run_job(*job, services, std::move(image), std::move(target), mode);
        } catch (...) {
            record_abnormal_end(*job);
        }
    }).detach();
}

}  // namespace vessik::core
