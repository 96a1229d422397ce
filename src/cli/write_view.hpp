// How `vessik-cli write` shows a write: JSON lines on standard output for scripts (--json), or
// a progress bar on a terminal's standard error and plain lines elsewhere.
#pragma once

#include <memory>
#include <string>

#include "backend/write/image_stream.hpp"

namespace vessik::cli {

class WriteView {
  public:
    virtual ~WriteView() = default;
    // A report of the raw writer.
    virtual void report(const backend::StreamReport& report) = 0;
    // A poll of the job (mode windows): its status text and progress fraction.
    virtual void job(const std::string& status, double fraction) = 0;
    // The end: the final text on success, the error text on failure.
    virtual void done(const std::string& text, bool verified) = 0;
    virtual void failed(const std::string& text) = 0;
    // A sentence after the end: what the stick holds now, whether it may be pulled out.
    virtual void note(const std::string& text) = 0;
};

std::unique_ptr<WriteView> make_json_view();
// `chinese`: the reader's locale asks for Chinese, the system's own texts; English otherwise.
std::unique_ptr<WriteView> make_human_view(bool chinese);

}  // namespace vessik::cli
