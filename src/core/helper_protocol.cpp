// Progress travels as the float's value widened to double, which reads back as the same float;
// a fraction that is not finite travels as null and comes back as NaN, as job_status shows it.
#include "core/helper_protocol.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/volume_label.hpp"

namespace vessik::core {

using nlohmann::json;

Result<std::string> encode_request(const CheckedJob& job, bool eject, bool boot_manager_2023) {
    json request{
        {"image", job.image},
        {"device",
         {{"path", job.target.path}, {"name", job.target.name}, {"size", job.target.size}}},
        {"mode", job.mode == backend::Mode::raw ? "raw" : "windows"},
        {"confirmation", job.target.path}};
    if (eject) request["eject"] = true;
    if (boot_manager_2023) request["boot_manager"] = "2023";
    // Replacing invalid UTF-8 would name another file; refuse such a path instead.
    try {
        return request.dump(-1, ' ', false, json::error_handler_t::strict) + "\n";
    } catch (const json::exception&) {
        return fail("路径不是 UTF-8");
    }
}

Result<StartJob> decode_request(std::string_view text) {
    auto args = parse_args(text);
    if (!args) return fail(std::move(args.error()));
    return decode_start_job(*args);
}

std::string_view helper_task_word(HelperTask task) {
    switch (task) {
        case HelperTask::write:
            return "write";
        case HelperTask::write_and_power_off:
            return "write-and-power-off";
        case HelperTask::restore:
            return "restore";
    }
    return "";
}

std::optional<HelperTask> parse_helper_task(std::string_view word) {
    for (const auto task :
         {HelperTask::write, HelperTask::write_and_power_off, HelperTask::restore})
        if (helper_task_word(task) == word) return task;
    return std::nullopt;
}

// The depth by a scan that builds nothing and keeps nothing but the depth (strings and their
// escapes passed over); then whether it is JSON at all, by a parse that builds nothing either.
// (nlohmann's sax_parse would do both, but it also brings in its binary formats' readers, and
// with them maths functions a Mac's build is not to need.)
bool nested_within(std::string_view text, std::size_t depth) {
    std::size_t open = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++open > depth) return false;
        } else if ((c == ']' || c == '}') && open > 0) {
            --open;
        }
    }
    return json::accept(text);
}

bool requests_eject(std::string_view text) {
    if (!nested_within(text, max_args_depth)) return false;
    const auto value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    return value.is_object() && value.contains("eject") && value["eject"] == true;
}

Result<bool> requests_boot_manager_2023(std::string_view text) {
    const auto value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object() || !value.contains("boot_manager")) return false;
    if (value["boot_manager"] != "2023" || value.value("mode", json()) != "windows")
        return fail("确认信息无效");
    return true;
}

std::string encode_restore(const RestoreRequest& request) {
    const json line{{"restore",
                     {{"device",
                       {{"path", request.target.path},
                        {"name", request.target.name},
                        {"size", request.target.size}}},
                      {"label", request.label}}}};
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<Result<RestoreRequest>> decode_restore(std::string_view text) {
    if (!nested_within(text, max_args_depth)) return std::nullopt;
    const auto value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object() || !value.contains("restore")) return std::nullopt;
    const auto& restore = value["restore"];
    const auto invalid = [] { return fail("确认信息无效"); };
    if (!restore.is_object() || !restore.contains("device") || !restore.contains("label") ||
        !restore["label"].is_string())
        return invalid();
    const auto& device = restore["device"];
    if (!device.is_object() || !device.contains("path") || !device["path"].is_string() ||
        !device.contains("name") || !device["name"].is_string() || !device.contains("size") ||
        !device["size"].is_number_unsigned())
        return invalid();
    auto label = volume_label(restore["label"].get<std::string>());
    if (!label) return fail(std::move(label.error()));
    return RestoreRequest{.target = {.path = device["path"].get<std::string>(),
                                     .name = device["name"].get<std::string>(),
                                     .size = device["size"].get<std::uint64_t>()},
                          .label = std::move(*label)};
}

std::string encode_event(const backend::Event& event) {
    json line = json::object();
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, backend::Progress>) {
                if (std::isfinite(e.fraction))
                    line["progress"] = static_cast<double>(e.fraction);
                else
                    line["progress"] = nullptr;
            } else if constexpr (std::is_same_v<E, backend::Status>) {
                line["status"] = e.text;
            } else if (e.outcome) {
                line["done"] = true;
            } else {
                line["failed"] = e.outcome.error();
            }
        },
        event);
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<backend::Event> decode_event(std::string_view line) {
    const auto value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object() || value.size() != 1)
        return fail("not one event object");
    const auto& key = value.begin().key();
    const auto& member = value.begin().value();
    if (key == "progress") {
        if (member.is_null()) return backend::Progress{std::numeric_limits<float>::quiet_NaN()};
        if (member.is_number()) return backend::Progress{static_cast<float>(member.get<double>())};
    } else if (key == "status" && member.is_string()) {
        return backend::Status{member.get<std::string>()};
    } else if (key == "done" && member == true) {
        return backend::Finished{Outcome{}};
    } else if (key == "failed" && member.is_string()) {
        return backend::Finished{fail(member.get<std::string>())};
    }
    return fail("unknown event " + key);
}

namespace {

json device_json(const SelectedDevice& device) {
    return {{"path", device.path}, {"name", device.name}, {"size", device.size}};
}

json optional_number(const std::optional<std::uint64_t>& value) {
    return value ? json(*value) : json(nullptr);
}

Result<RawRequest> decode_raw(const json& raw, const Args& args) {
    RawRequest request;
    const auto devices = raw.find("devices");
    if (devices == raw.end() || !devices->is_array() || devices->empty())
        return fail("确认信息无效");
    for (std::size_t i = 0; i < devices->size(); ++i) {
        auto selected =
            decode_selected_device((*devices)[i], args, "/raw/devices/" + std::to_string(i));
        if (!selected) return fail(std::move(selected.error()));
        for (const auto& seen : request.devices)
            if (seen.path == selected->path) return fail("确认信息无效");
        request.devices.push_back(std::move(*selected));
    }
    const auto size = raw.find("size");
    if (size == raw.end() || !(size->is_null() || size->is_number_unsigned()))
        return fail("确认信息无效");
    if (size->is_number_unsigned()) request.size = size->get<std::uint64_t>();
    for (auto [name, slot] : {std::pair{"verify", &request.verify}, {"page", &request.page}}) {
        const auto flag = raw.find(name);
        if (flag == raw.end() || !flag->is_boolean()) return fail("确认信息无效");
        *slot = flag->get<bool>();
    }
    const auto map = raw.find("map");
    if (map == raw.end() || !(map->is_null() || map->is_number_unsigned()))
        return fail("确认信息无效");
    if (map->is_number_unsigned()) request.map_bytes = map->get<std::uint64_t>();
    // Older front ends say nothing of it.
    if (const auto eject = raw.find("eject"); eject != raw.end()) {
        if (!eject->is_boolean()) return fail("确认信息无效");
        request.eject = eject->get<bool>();
    }
    return request;
}

}  // namespace

Result<std::string> encode_raw_request(const RawRequest& request) {
    json devices = json::array();
    for (const auto& device : request.devices) devices.push_back(device_json(device));
    const json line{{"raw",
                     {{"devices", devices},
                      {"size", optional_number(request.size)},
                      {"verify", request.verify},
                      {"page", request.page},
                      {"map", request.map ? json(request.map->size()) : json(nullptr)},
                      {"eject", request.eject}}}};
    try {
        return line.dump(-1, ' ', false, json::error_handler_t::strict) + "\n" +
               request.map.value_or("");
    } catch (const json::exception&) {
        return fail("路径不是 UTF-8");
    }
}

Result<HelperRequest> decode_helper_request(std::string_view line) {
    auto args = parse_args(line);
    if (!args) return fail(std::move(args.error()));
    const auto& object = args->value;
    if (const auto raw = object.find("raw"); object.is_object() && raw != object.end()) {
        if (!raw->is_object() || object.size() != 1) return fail("确认信息无效");
        auto request = decode_raw(*raw, *args);
        if (!request) return fail(std::move(request.error()));
        return HelperRequest{std::move(*request)};
    }
    auto start = decode_start_job(*args);
    if (!start) return fail(std::move(start.error()));
    return HelperRequest{std::move(*start)};
}

std::string encode_stick_line(const std::string& device, const backend::StickReport& report) {
    json line{{"device", device}};
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, backend::WriteProgress>) {
                line["written"] = r.bytes;
                line["total"] = optional_number(r.total);
            } else if constexpr (std::is_same_v<R, backend::VerifyProgress>) {
                line["verified"] = r.bytes;
                line["total"] = r.total;
            } else {
                line["status"] = r.text;
            }
        },
        report);
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string encode_stick_outcome(const std::string& device, const Outcome& outcome) {
    json line{{"device", device}};
    if (outcome)
        line["done"] = true;
    else
        line["failed"] = outcome.error();
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<std::variant<StickLine, backend::Event>> decode_stick_line(std::string_view text) {
    const auto value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return fail("not an object");
    const auto device = value.find("device");
    if (device == value.end()) {
        auto event = decode_event(text);
        if (!event) return fail(std::move(event.error()));
        return std::variant<StickLine, backend::Event>{std::move(*event)};
    }
    if (!device->is_string()) return fail("device is not a text");
    StickLine line{device->get<std::string>(), Outcome{}};
    const auto number = [&](const char* key) -> std::optional<std::uint64_t> {
        const auto found = value.find(key);
        if (found == value.end() || !found->is_number_unsigned()) return std::nullopt;
        return found->get<std::uint64_t>();
    };
    const auto total = value.find("total");
    if (value.size() == 3 && value.contains("written") && total != value.end()) {
        const auto written = number("written");
        if (!written || !(total->is_null() || total->is_number_unsigned()))
            return fail("bad written line");
        line.what = backend::StickReport{
            backend::WriteProgress{*written, total->is_null() ? std::nullopt : number("total")}};
    } else if (value.size() == 3 && value.contains("verified")) {
        const auto verified = number("verified");
        const auto of = number("total");
        if (!verified || !of) return fail("bad verified line");
        line.what = backend::StickReport{backend::VerifyProgress{*verified, *of}};
    } else if (value.size() == 2 && value.contains("status") && value["status"].is_string()) {
        line.what = backend::StickReport{backend::Status{value["status"].get<std::string>()}};
    } else if (value.size() == 2 && value.contains("done") && value["done"] == true) {
        line.what = Outcome{};
    } else if (value.size() == 2 && value.contains("failed") && value["failed"].is_string()) {
        line.what = Outcome{fail(value["failed"].get<std::string>())};
    } else {
        return fail("unknown disk line");
    }
    return std::variant<StickLine, backend::Event>{std::move(line)};
}

std::array<char, 4> frame_header(std::uint32_t length) {
    return {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
            static_cast<char>((length >> 16) & 0xff), static_cast<char>((length >> 24) & 0xff)};
}

std::string_view cancel_line() {
    return "{\"cancel\":true}\n";
}

bool is_cancel(std::string_view line) {
    const auto value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    return value.is_object() && value.size() == 1 && value.contains("cancel") &&
           value["cancel"] == true;
}

}  // namespace vessik::core
