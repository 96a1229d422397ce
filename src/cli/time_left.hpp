// The time a write has left, from the rate of the last few seconds: a stick's speed changes
// during a write (its cache fills, the system's write-back catches up), so the average since
// the start promises far too little time after a fast beginning.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace vessik::cli {

class TimeLeft {
  public:
    using Clock = std::chrono::steady_clock;

    explicit TimeLeft(Clock::duration window = std::chrono::seconds(5)) : window_(window) {}

    // Work done so far (bytes, or a fraction of the whole) at `now`.
    void add(Clock::time_point now, double done);
    // Forgets every sample: a new phase (verification after writing) has a rate of its own.
    void reset() { samples_.clear(); }

    // The work per second over the window; none before it spans a second, or when it stands.
    std::optional<double> rate() const;
    // How long the rest of `total` takes at that rate.
    std::optional<std::chrono::seconds> left(double total) const;

  private:
    struct Sample {
        Clock::time_point at;
        double done;
    };
    Clock::duration window_;
    std::deque<Sample> samples_;
};

// "1:05:09", "4:07", "0:09": hours only when there are any.
std::string clock_text(std::chrono::seconds duration);

}  // namespace vessik::cli
