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

Result<std::string> encode_request(const CheckedJob& job, bool eject) {
    json request{
        {"image", job.image},
        {"device",
         {{"path", job.target.path}, {"name", job.target.name}, {"size", job.target.size}}},
        {"mode", job.mode == backend::Mode::raw ? "raw" : "windows"},
        {"confirmation", job.target.path}};
    if (eject) request["eject"] = true;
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

bool requests_eject(std::string_view text) {
    const auto value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    return value.is_object() && value.contains("eject") && value["eject"] == true;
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

std::string_view cancel_line() {
    return "{\"cancel\":true}\n";
}

bool is_cancel(std::string_view line) {
    const auto value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    return value.is_object() && value.size() == 1 && value.contains("cancel") &&
           value["cancel"] == true;
}

}  // namespace vessik::core
