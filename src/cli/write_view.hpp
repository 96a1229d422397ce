// How `vessik-cli write` shows a write: JSON lines on standard output for scripts (--json), or
// a progress bar on a terminal's standard error and plain lines elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "backend/decode/image_format.hpp"
#include "backend/write/stick_writer.hpp"

namespace vessik::cli {

// What the image is, known before anything is written.
struct ImageFacts {
    backend::ImageFormat format;
    std::uint64_t file_size;
    std::optional<std::uint64_t> image_size;  // decompressed, where the file records it
    // With a block map: the bytes it names, the only ones written and verified.
    std::optional<std::uint64_t> mapped_bytes = std::nullopt;
};
using StreamReport =
    std::variant<ImageFacts, backend::WriteProgress, backend::Status, backend::VerifyProgress>;

class WriteView {
  public:
    virtual ~WriteView() = default;
    // A report of the raw writer.
    virtual void report(const StreamReport& report) = 0;
    // A poll of the job (mode windows): its status text and progress fraction.
    virtual void job(const std::string& status, double fraction) = 0;
    // The end: the final text on success, the error text on failure.
    virtual void done(const std::string& text, bool verified) = 0;
    virtual void failed(const std::string& text) = 0;
    // A sentence after the end: what the stick holds now, whether it may be pulled out.
    virtual void note(const std::string& text) = 0;
};

// `device`: the disk this view is about, named in every line when given (writes to many disks).
std::unique_ptr<WriteView> make_json_view(std::string device = {});
// `chinese`: the reader's locale asks for Chinese, the system's own texts; English otherwise.
// `label` starts the view's lines when given; on a terminal the view draws on line `row` of
// `rows` lines that the caller has left above the cursor.
std::unique_ptr<WriteView> make_human_view(bool chinese, const std::string& label = {},
                                           std::size_t row = 0, std::size_t rows = 1);

}  // namespace vessik::cli
