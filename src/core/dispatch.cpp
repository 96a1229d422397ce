// Argument errors read "invalid args `KEY` for command `NAME`: MESSAGE", with the decoder's
// message, or for a missing key "command NAME missing required key KEY".
#include "core/dispatch.hpp"

namespace vessik::core {
namespace {

using nlohmann::json;

std::string argument_error(std::string_view command, std::string_view key,
                           const std::string& message) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + message;
}

// The member `key` of the argument object, or the missing-key error.
Result<const json*> member(const Args& args, std::string_view command, std::string_view key) {
    if (args.value.is_object()) {
        const auto found = args.value.find(key);
        if (found != args.value.end()) return &*found;
    }
    return fail(argument_error(
        command, key,
        "command " + std::string(command) + " missing required key " + std::string(key)));
}

Result<std::string> text_argument(const Args& args, std::string_view command,
                                  std::string_view key) {
    auto value = member(args, command, key);
    if (!value) return fail(value.error());
    if (!(*value)->is_string())
        return fail(argument_error(command, key, invalid_type(**value, "a string")));
    return (*value)->get<std::string>();
}

}  // namespace

Result<StartJob> decode_start_job(const Args& args) {
    constexpr std::string_view name = "start_job";
    StartJob request;
    auto image = text_argument(args, name, "image");
    if (!image) return fail(image.error());
    auto device_value = member(args, name, "device");
    if (!device_value) return fail(device_value.error());
    auto device = decode_selected_device(**device_value, args, "/device");
    if (!device) return fail(argument_error(name, "device", device.error()));
    auto mode = text_argument(args, name, "mode");
    if (!mode) return fail(mode.error());
    auto confirmation = text_argument(args, name, "confirmation");
    if (!confirmation) return fail(confirmation.error());
    return StartJob{std::move(*image), std::move(*device), std::move(*mode),
                    std::move(*confirmation)};
}

bool dispatch(const Core& core, std::string_view name, const Args& args, const Reply& reply) {
    if (name == "list_devices") {
        reply(list_devices(core.services));
    } else if (name == "job_status") {
        reply(job_status(core.shared));
    } else if (name == "build_info") {
        reply(build_info());
    } else if (name == "start_job") {
        auto request = decode_start_job(args);
        if (!request) {
            reply(fail(request.error()));
        } else if (auto started = start_job(core.shared, core.services, std::move(*request));
                   !started) {
            reply(fail(started.error()));
        } else {
            reply(std::string("null"));
        }
    } else if (name == "initial_image") {
        reply(pick_image_answer(core.initial_image ? core.initial_image->get() : std::nullopt));
    } else if (name == "pick_image") {
        if (!core.dialog) {
            reply(std::string("null"));
            return true;
        }
        core.dialog->open([reply](const std::optional<std::filesystem::path>& chosen) {
            reply(pick_image_answer(chosen));
        });
    } else {
        return false;
    }
    return true;
}

bool may_close(const Shared& shared) {
    auto job = shared.job->lock();
    if (job.broken()) return false;
    return !job->busy;
}

}  // namespace vessik::core
