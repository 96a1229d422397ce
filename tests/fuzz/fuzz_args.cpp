// start_job's arguments as the page might send them, through the argument reader and the
// command table. The inventory answers one disk and the Job is busy, so every check runs and
// the work is never reached. Every input gets exactly one answer, at once: a failure with a
// text that is valid UTF-8 and either an argument error or one of start_job's own texts; the
// Job is never touched.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "backend/util/utf8.hpp"
#include "core/dispatch.hpp"

using namespace vessik;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

const backend::Disk disk4{"/dev/disk4", "disk4", 16008609792, false};

core::Core make_core() {
    core::Core core;
    core.services.disks = [] { return Result<std::vector<backend::Disk>>(std::vector{disk4}); };
    core.services.write_image = [](std::string, backend::Disk, backend::Mode,
                                   backend::EventSender) -> Outcome { std::abort(); };
    core.shared.job->lock()->busy = true;
    return core;
}

bool one_of_start_jobs_texts(const std::string& text) {
    for (const char* known :
         {"确认信息无效", "目标磁盘状态已改变，请刷新后重试", "无效制作方式", "正在制作"})
        if (text == known) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const core::Core core = make_core();
    static const core::Job busy = *core.shared.job->lock();

    const auto args = core::parse_args(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!args) return 0;

    // The device decoder alone: what it accepts reads back the same from its plain object form.
    if (args->value.is_object() && args->value.contains("device")) {
        const auto device = core::decode_selected_device(args->value["device"], *args, "/device");
        if (device) {
            const nlohmann::json plain{
                {"device",
                 {{"path", device->path}, {"name", device->name}, {"size", device->size}}}};
            const auto again = core::parse_args(plain.dump());
            check(again.has_value());
            const auto same =
                core::decode_selected_device(again->value["device"], *again, "/device");
            check(same && same->path == device->path && same->name == device->name &&
                  same->size == device->size);
        } else {
            check(!device.error().empty() && !backend::utf8_fault(device.error()));
        }
    }

    std::optional<Result<std::string>> answer;
    int answers = 0;
    check(core::dispatch(core, "start_job", *args, [&](Result<std::string> reply) {
        ++answers;
        answer = std::move(reply);
    }));
    check(answers == 1 && answer.has_value());
    check(!answer->has_value());  // the Job is busy: nothing is ever accepted
    const auto& text = answer->error();
    check(!backend::utf8_fault(text));
    check(text.starts_with("invalid args `") || one_of_start_jobs_texts(text));
    check(*core.shared.job->lock() == busy);
    return 0;
}
