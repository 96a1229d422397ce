// The window keeps the newest sample older than its span, so that the rate always covers the
// whole window once the write has run that long.
#include "cli/time_left.hpp"

#include <algorithm>
#include <cstdio>

namespace vessik::cli {

void TimeLeft::add(Clock::time_point now, double done) {
    samples_.push_back({now, done});
    while (samples_.size() > 2 && now - samples_[1].at >= window_) samples_.pop_front();
}

std::optional<double> TimeLeft::rate() const {
    if (samples_.size() < 2) return std::nullopt;
    const auto& first = samples_.front();
    const auto& last = samples_.back();
    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    if (seconds < 1.0 || last.done <= first.done) return std::nullopt;
    return (last.done - first.done) / seconds;
}

std::optional<std::chrono::seconds> TimeLeft::left(double total) const {
    const auto per_second = rate();
    if (!per_second || samples_.empty()) return std::nullopt;
    const double rest = std::max(0.0, total - samples_.back().done);
    // Rounded up in integers: a whole second more rather than a maths-library call.
    const double exact = rest / *per_second;
    auto whole = static_cast<std::int64_t>(exact);
    if (static_cast<double>(whole) < exact) ++whole;
    return std::chrono::seconds(whole);
}

std::string clock_text(std::chrono::seconds duration) {
    const auto total = duration.count();
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                      static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(total / 60),
                      static_cast<long long>(total % 60));
    return text;
}

}  // namespace vessik::cli
