// Decoding follows the usual rules of a strict JSON binding: named fields looked up by key,
// unknown keys ignored, a repeated field refused, integers only where an integer is wanted.
#include "core/records.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <optional>

namespace vessik::core {
namespace {

using nlohmann::json;

std::string unexpected_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case json::value_t::string:
            return "string " + value.dump();
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Result<std::string> text_field(const json& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<std::uint64_t> size_field(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // The reader keeps every integer written without a minus sign as unsigned, so a signed one
    // was written with a minus: negative, or "-0", which the inventory refuses as well.
    if (value.is_number_integer()) {
        const auto written = value.get<std::int64_t>() == 0 ? std::string("-0") : value.dump();
        return fail("invalid value: integer `" + written + "`, expected u64");
    }
    return fail(invalid_type(value, "u64"));
}

Result<SelectedDevice> from_fields(const json& path, const json& name, const json& size) {
    auto p = text_field(path);
    if (!p) return fail(p.error());
    auto n = text_field(name);
    if (!n) return fail(n.error());
    auto s = size_field(size);
    if (!s) return fail(s.error());
    return SelectedDevice{std::move(*p), std::move(*n), *s};
}

}  // namespace

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + unexpected_name(value) + ", expected " + std::string(expected);
}

std::string devices_json(const std::vector<Device>& devices) {
    // nlohmann's object type sorts keys; the members must go out in record order.
    std::string text = "[";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        if (i) text += ',';
        text += "{\"path\":" + json(d.path).dump() + ",\"name\":" + json(d.name).dump() +
                ",\"size\":" + std::to_string(d.size) +
                ",\"mounted\":" + (d.mounted ? "true" : "false") + "}";
    }
    return text + "]";
}

bool RepeatedKeys::contains(std::string_view pointer) const {
    std::size_t node = 0;
    std::string token;
    // Splits "/a/b~1c" into its tokens, undoing the escapes; all but the last lead to objects.
    auto next = [&](std::string_view& rest) {
        token.clear();
        rest.remove_prefix(1);
        const auto end = rest.find('/');
        const auto raw = rest.substr(0, end);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token += raw[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                token += raw[i];
            }
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    };
    std::string_view rest = pointer;
    if (!rest.starts_with('/')) return false;
    for (;;) {
        next(rest);
        if (rest.empty()) return repeated_.contains({node, token});
        const auto child = children_.find({node, token});
        if (child == children_.end()) return false;
        node = child->second;
    }
}

void RepeatedKeys::key(std::size_t parent, const std::string& key, bool again) {
    // Whatever the earlier value held is out of reach from now on.
    children_.erase({parent, key});
    if (again) repeated_.insert({parent, key});
}

std::size_t RepeatedKeys::object(std::size_t parent, const std::string& key) {
    const auto id = next_id_++;
    children_[{parent, key}] = id;
    return id;
}

Result<Args> parse_args(std::string_view text) {
    Args args;
    // One frame per open container: for objects reached through objects, its id in `repeated`
    // and the keys seen so far. Every step costs what its own key costs, whatever the depth.
    struct Frame {
        std::optional<std::size_t> id;
        std::set<std::string> keys;
    };
    std::vector<Frame> frames;
    std::string last_key;
    struct TooDeep {};
    const json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start: {
                if (frames.size() >= max_args_depth) throw TooDeep{};
                std::optional<std::size_t> id;
                if (event == json::parse_event_t::object_start) {
                    if (frames.empty())
                        id = 0;
                    else if (frames.back().id)
                        id = args.repeated.object(*frames.back().id, last_key);
                }
                frames.push_back({id, {}});
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!frames.empty()) frames.pop_back();
                break;
            case json::parse_event_t::key: {
                last_key = parsed.get<std::string>();
                auto& frame = frames.back();
                if (frame.id)
                    args.repeated.key(*frame.id, last_key, !frame.keys.insert(last_key).second);
                break;
            }
            default:
                break;
        }
        return true;
    };
    try {
        args.value = json::parse(text, callback);
    } catch (const json::exception& error) {  // also a number too large for a double
        return fail(error.what());
    } catch (const TooDeep&) {
        return fail("arguments nested deeper than " + std::to_string(max_args_depth) + " levels");
    }
    return args;
}

Result<SelectedDevice> decode_selected_device(const json& value, const Args& args,
                                              const std::string& pointer) {
    if (value.is_array()) {
        if (value.size() != 3)
            return fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct SelectedDevice with 3 elements");
        return from_fields(value[0], value[1], value[2]);
    }
    if (!value.is_object()) return fail(invalid_type(value, "struct SelectedDevice"));

    static constexpr std::array<const char*, 3> fields{"path", "name", "size"};
    for (const char* field : fields)
        if (args.repeated.contains(pointer + "/" + field))
            return fail(std::string("duplicate field `") + field + "`");
    for (const char* field : fields)
        if (!value.contains(field)) return fail(std::string("missing field `") + field + "`");
    return from_fields(value.at("path"), value.at("name"), value.at("size"));
}

}  // namespace vessik::core
