// Every file of the table is decoded once here, on the start-up thread, so that a broken build
// stops with one message before a window appears rather than showing a blank page.
#include "shell/context.hpp"

#include <algorithm>

#include "core/invoke.hpp"
#include "shell/asset_table.hpp"
#include "shell/assets.hpp"

namespace vessik::shell {

// The window's one capability grants exactly the commands that core::invoke lets through.
static_assert(std::ranges::equal(config::default_capability.commands, core::granted_commands));

std::string content_policy() {
    std::string policy;
    policy.append(config::policy_default_src).append("; ");
    policy.append(config::policy_style_src).append("; ");
    policy.append(config::policy_script_src).append(" ").append(bridge_script_hash()).append("; ");
    policy.append(config::policy_img_src).append("; ");
    policy.append(config::policy_connect_src);
    return policy;
}

std::string language_script(bool chinese) {
    return std::string(R"(Object.defineProperty(window, "vessikLanguage", { value: ")") +
           (chinese ? "zh" : "en") + R"(", configurable: true });)";
}

Result<Context> build_context() {
    for (const auto& asset : asset_table()) {
        auto file = serve_asset(asset.path);
        if (!file) return fail(file.error());
    }
    auto page = serve_asset(config::main_window.page);
    if (!page) return fail(page.error());
    if (!*page) return fail("页面文件缺失: " + std::string(config::main_window.page));
    return Context{
        .window = config::main_window,
        .policy = content_policy(),
        .page_url = std::string(config::asset_origin) + std::string(config::main_window.page),
    };
}

}  // namespace vessik::shell
