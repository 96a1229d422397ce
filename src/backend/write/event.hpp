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
using EventSender = Channel<Event>::Sender;
using EventReceiver = Channel<Event>::Receiver;

inline std::pair<EventSender, EventReceiver> make_event_channel() {
    return Channel<Event>::make();
}

}  // namespace vessik::backend
