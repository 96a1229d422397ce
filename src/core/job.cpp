// JSON rendering of the Job. Written by hand rather than through the JSON library, which
// would widen the float to double and print digits the 32-bit value does not have.
#include "core/job.hpp"

#include <charconv>
#include <cmath>

namespace vessik::core {

std::string float_json(float value) {
    if (!std::isfinite(value)) return "null";
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

namespace {

// A status text as a JSON string. Failure texts can carry bytes from outside (a JSON reader
// quotes what it choked on); those become U+FFFD rather than an exception in job_status.
std::string text_json(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string job_json(const Job& job) {
    return std::string("{\"busy\":") + (job.busy ? "true" : "false") +
           ",\"progress\":" + float_json(job.progress) + ",\"status\":" + text_json(job.status) +
           ",\"error\":" + (job.error ? "true" : "false") + "}";
}

}  // namespace vessik::core
