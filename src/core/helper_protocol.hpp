// The line protocol between a front end and the privileged helper that runs one job. The
// request is start_job's argument object, as one JSON text on the helper's standard input; the
// helper answers with the job's events, one JSON object a line on its standard output:
//   {"progress":0.5}   {"status":"TEXT"}   {"done":true}   {"failed":"TEXT"}
// The last two carry the job's outcome and end the conversation. While the job runs, the front
// end may send one more line on the helper's standard input, {"cancel":true}: the user wants
// the job stopped. The helper's input reaching its end means nothing: the job goes on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/write/event.hpp"
#include "core/commands.hpp"

namespace vessik::core {

// The request for a checked job, confirmed by the target's own path, as one line; "路径不是
// UTF-8" for an image path that JSON cannot carry unchanged. `eject`: power the disk down once
// the job has succeeded (the request carries "eject": true).
Result<std::string> encode_request(const CheckedJob& job, bool eject = false);

// The request as the helper reads it: start_job's argument decoding, its texts included.
Result<StartJob> decode_request(std::string_view text);
// Whether a job's request asks for the disk to be powered down after the job.
bool requests_eject(std::string_view text);

// Restoring a stick instead of a job: {"restore":{"device":{path,name,size},"label":TEXT}}.
struct RestoreRequest {
    backend::Disk target;  // as the front end's inventory listed it; `mounted` is not carried
    std::string label;
};
std::string encode_restore(const RestoreRequest& request);
// Nothing when `text` is not a restore request at all; the decoding's failure text when it is
// one that is not valid (a label that volume_label refuses among them).
std::optional<Result<RestoreRequest>> decode_restore(std::string_view text);

// One event as a line, newline included.
std::string encode_event(const backend::Event& event);

// One line (without its newline); fails with a short description of what is wrong with it.
Result<backend::Event> decode_event(std::string_view line);

// The front end's request to stop the job, as one line, newline included.
std::string_view cancel_line();
// Whether a line of the helper's input (without its newline) is that request.
bool is_cancel(std::string_view line);

}  // namespace vessik::core
