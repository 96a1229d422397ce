// The records that cross between the page and the core, and their JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/disk.hpp"
#include "backend/util/result.hpp"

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

// Which keys occurred more than once in one object, among the objects reached from the top
// through objects only (the decoders look nowhere else). A repeated key's later value replaces
// the earlier one, and with it the repeats found inside the earlier one. Kept as a tree of
// object ids rather than pointer texts, so that reading stays linear in the argument text.
class RepeatedKeys {
  public:
    // Whether the key at `pointer` ("/device/size", JSON pointer syntax) was repeated.
    bool contains(std::string_view pointer) const;

    // Reading: a key occurred in object `parent` (0 is the top object), possibly again.
    void key(std::size_t parent, const std::string& key, bool again);
    // Reading: the value of `key` in object `parent` is an object; answers its id.
    std::size_t object(std::size_t parent, const std::string& key);

  private:
    std::map<std::pair<std::size_t, std::string>, std::size_t> children_;
    std::set<std::pair<std::size_t, std::string>> repeated_;
    std::size_t next_id_ = 1;
};

// A command's argument object as received: the reader keeps the last occurrence of a repeated
// key; the decoders that must refuse repeats look them up in `repeated`.
struct Args {
    nlohmann::json value = nlohmann::json::object();
    RepeatedKeys repeated;
};

// Arguments nested deeper than this are refused: the commands' own are two levels deep, and
// the JSON library copies and prints values recursively on the small stacks of the threads
// that read them.
inline constexpr std::size_t max_args_depth = 64;

// Reads an argument text; fails with the JSON reader's text, or when nested too deeply.
Result<Args> parse_args(std::string_view text);

// Decodes `device` from an object holding path, name and size exactly once (other keys
// ignored) or a [path, name, size] array. `pointer` is where the value sits in `args`.
Result<SelectedDevice> decode_selected_device(const nlohmann::json& value, const Args& args,
                                              const std::string& pointer);

// The decoder's description of a value that is not what was expected, e.g.
// "invalid type: integer `5`, expected a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

}  // namespace vessik::core
