// The line protocol between a front end and the privileged helper that runs one job. The
// request is one JSON line on the helper's standard input: start_job's argument object (mode
// "windows": the helper opens the image itself, with its caller's rights), or a raw write
//   {"raw":{"devices":[{"path":..,"name":..,"size":..},..],"size":N|null,"verify":B,
//           "page":B,"map":BYTES|null}}
// followed by the block map's text, exactly BYTES of it, when there is one; then the image,
// which the front end decodes itself, in frames: a 32-bit little-endian length, then that many
// bytes; a frame of length 0 ends the image. Decompressing hostile data is never done as root.
// The helper takes no line longer than max_request_line, nothing nested deeper than
// max_args_depth, no map larger than a map file may be, and no frame past the announced size.
// The helper answers with the job's events, one JSON object a line on its standard output:
//   {"progress":0.5}   {"status":"TEXT"}   {"done":true}   {"failed":"TEXT"}
// and, for a raw write, each disk's own, named by its path:
//   {"device":P,"written":N,"total":N|null}   {"device":P,"verified":N,"total":N}
//   {"device":P,"status":"TEXT"}   {"device":P,"done":true}   {"device":P,"failed":"TEXT"}
// The last two without "device" carry the job's outcome and end the conversation. While a job
// that is not a raw write runs, the front end may send one more line on the helper's standard
// input, {"cancel":true}: the user wants the job stopped; the input reaching its end means
// nothing, the job goes on. A raw write is stopped by its image's frames ending before their
// end frame: the disks are then left as far as they got, never reported as written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/write/event.hpp"
#include "backend/write/stick_writer.hpp"
#include "core/commands.hpp"

namespace vessik::core {

// The request for a checked job, confirmed by the target's own path, as one line; "路径不是
// UTF-8" for an image path that JSON cannot carry unchanged. `eject`: power the disk down once
// the job has succeeded (the request carries "eject": true).
// `boot_manager_2023`: mode windows puts the 2023 boot manager on the stick (the request
// carries "boot_manager": "2023").
Result<std::string> encode_request(const CheckedJob& job, bool eject = false,
                                   bool boot_manager_2023 = false);

// The request as the helper reads it: start_job's argument decoding, its texts included.
Result<StartJob> decode_request(std::string_view text);
// Whether a job's request asks for the disk to be powered down after the job.
bool requests_eject(std::string_view text);
// Whether the request asks for the 2023 boot manager; "确认信息无效" for a "boot_manager" member
// that is not "2023" or comes with a mode other than windows.
Result<bool> requests_boot_manager_2023(std::string_view text);

// The longest request line the helper reads; a block map travels after it, not in it.
inline constexpr std::size_t max_request_line = 64 << 10;
// Whether `text`, read as JSON, opens no more than `depth` objects or arrays inside one
// another, found out without building any of it; false for text that is not JSON.
bool nested_within(std::string_view text, std::size_t depth);

// Restoring a stick instead of a job: {"restore":{"device":{path,name,size},"label":TEXT}}.
struct RestoreRequest {
    backend::Disk target;  // as the front end's inventory listed it; `mounted` is not carried
    std::string label;
};
std::string encode_restore(const RestoreRequest& request);
// Nothing when `text` is not a restore request at all; the decoding's failure text when it is
// one that is not valid (a label that volume_label refuses among them).
std::optional<Result<RestoreRequest>> decode_restore(std::string_view text);

// What the helper is started to do: its first argument, before the disks' paths. The system's
// authentication dialog chooses its action, and with it what it says, by this word; the helper
// refuses a request that asks for anything else.
enum class HelperTask { write, write_and_power_off, restore };
std::string_view helper_task_word(HelperTask task);
std::optional<HelperTask> parse_helper_task(std::string_view word);

// One event as a line, newline included.
std::string encode_event(const backend::Event& event);

// One line (without its newline); fails with a short description of what is wrong with it.
Result<backend::Event> decode_event(std::string_view line);

// A raw write whose decoded image follows the request on the helper's standard input.
struct RawRequest {
    std::vector<SelectedDevice> devices;
    std::optional<std::uint64_t> size;  // decoded, when known ahead
    bool verify = false;
    bool page = false;               // the page's job: its chunks and events
    std::optional<std::string> map;  // the block map's XML text
    bool eject = false;              // power each disk down once it has been written
    // Decoded only: the length of the map's text that follows the line (encoding takes it
    // from `map`).
    std::optional<std::uint64_t> map_bytes;
};
using HelperRequest = std::variant<StartJob, RawRequest>;

// As one line, the map's text after it; "路径不是 UTF-8" for a device path that JSON cannot
// carry unchanged.
Result<std::string> encode_raw_request(const RawRequest& request);
// Either kind of request; start_job's texts for its own, "确认信息无效" for a raw write that
// names no disk or a disk twice. A raw write's map is not in the line: `map_bytes` says how
// much of it follows.
Result<HelperRequest> decode_helper_request(std::string_view line);

// One disk's report or outcome as a line, newline included.
std::string encode_stick_line(const std::string& device, const backend::StickReport& report);
std::string encode_stick_outcome(const std::string& device, const Outcome& outcome);

struct StickLine {
    std::string device;
    std::variant<backend::StickReport, Outcome> what;
};
// A line of a raw write: a disk's line, or an event (the job's outcome is a Finished).
Result<std::variant<StickLine, backend::Event>> decode_stick_line(std::string_view line);

// What the helper says when the image's frames stop before their end.
inline constexpr std::string_view interrupted_image_text = "镜像数据传输中断";
// What the helper says when the frames carry more than the image's announced size.
inline constexpr std::string_view image_too_long_text = "镜像数据超过声明的大小";

// The frame header for `length` bytes of image.
std::array<char, 4> frame_header(std::uint32_t length);
// The front end's request to stop the job, as one line, newline included.
std::string_view cancel_line();
// Whether a line of the helper's input (without its newline) is that request.
bool is_cancel(std::string_view line);

}  // namespace vessik::core
