// The line protocol between a front end and the privileged helper that runs one job. The
// request is start_job's argument object, as one JSON text on the helper's standard input; the
// helper answers with the job's events, one JSON object a line on its standard output:
//   {"progress":0.5}   {"status":"TEXT"}   {"done":true}   {"failed":"TEXT"}
// The last two carry the job's outcome and end the conversation.
#pragma once

#include <string>
#include <string_view>

#include "backend/write/event.hpp"
#include "core/commands.hpp"

namespace vessik::core {

// The request for a checked job, confirmed by the target's own path, as one line; "路径不是
// UTF-8" for an image path that JSON cannot carry unchanged.
Result<std::string> encode_request(const CheckedJob& job);

// The request as the helper reads it: start_job's argument decoding, its texts included.
Result<StartJob> decode_request(std::string_view text);

// One event as a line, newline included.
std::string encode_event(const backend::Event& event);

// One line (without its newline); fails with a short description of what is wrong with it.
Result<backend::Event> decode_event(std::string_view line);

}  // namespace vessik::core
