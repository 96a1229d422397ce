// What the code doing a job's work reports to the job thread, over the job's own channel.
#pragma once

#include <string>
#include <variant>

#include "backend/util/channel.hpp"
#include "backend/util/result.hpp"

namespace vessik::backend {

struct Progress {
    float fraction;  // share of the work done; not clamped
};

struct Status {
    std::string text;
};

struct Finished {
    Outcome outcome;
};

using Event = std::variant<Progress, Status, Finished>;

// The outcome of a job stopped early at its receiver's request (the helper was told to
// terminate): the work checks the request between chunks and files, and what it had mounted
// or attached is released on the way out as after any failure.
inline constexpr const char* stopped_text = "任务已中止：后台进程收到终止信号";
using EventSender = Channel<Event>::Sender;
using EventReceiver = Channel<Event>::Receiver;

inline std::pair<EventSender, EventReceiver> make_event_channel() {
    return Channel<Event>::make();
}

}  // namespace vessik::backend
