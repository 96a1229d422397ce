// The records that cross between the page and the core, and their JSON forms.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "backend/disk.hpp"
#include "backend/result.hpp"

namespace vessik::core {

// A disk as the page sees it: the inventory's record copied member for member.
using Device = backend::Disk;

// [{"path","name","size","mounted"}, ...] in the given order.
std::string devices_json(const std::vector<Device>& devices);

// The disk the page sends back with start_job.
struct SelectedDevice {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
};

// A command's argument object as received, with the keys that occurred more than once in one
// object, each as a JSON pointer ("/device/size"; objects reached through objects only). The
// reader keeps the last occurrence; the decoders that must refuse repeats look here.
struct Args {
    nlohmann::json value = nlohmann::json::object();
    std::set<std::string> repeated;
};

// Reads an argument text; fails with the JSON reader's text.
Result<Args> parse_args(std::string_view text);

// Decodes `device` from an object holding path, name and size exactly once (other keys
// ignored) or a [path, name, size] array. `pointer` is where the value sits in `args`.
Result<SelectedDevice> decode_selected_device(const nlohmann::json& value, const Args& args,
                                              const std::string& pointer);

// The decoder's description of a value that is not what was expected, e.g.
// "invalid type: integer `5`, expected a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

}  // namespace vessik::core
