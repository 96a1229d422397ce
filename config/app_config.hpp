// Who the application is, the one window it opens, the content policy the page runs under and
// what the page may call: fixed at build time, never read from a file. The version and the
// application identifier come from the build settings (project version, maker's domain).
#pragma once

#include <array>
#include <string_view>

namespace vessik::config {

inline constexpr std::string_view product_name = "Vessik";
inline constexpr std::string_view version = VESSIK_APP_VERSION;
inline constexpr std::string_view identifier = VESSIK_APP_IDENTIFIER;

struct Window {
    std::string_view label;
    std::string_view title;
    std::string_view page;  // path in the asset table
    int width, height;      // inner size in logical pixels; also the minimum and maximum
    bool resizable, maximizable, minimizable, closable, decorations;
};

inline constexpr Window main_window{
    .label = "main",
    .title = "Vessik",
    .page = "/index.html",
    .width = 920,
    .height = 630,
    .resizable = false,
    .maximizable = false,
    .minimizable = true,
    .closable = true,
    .decorations = true,
};

// The shell serves the page from its own scheme, so that origin is the page's 'self'. The
// bridge carries commands over script messages, not over any network; its origin is a scheme
// the shell owns and that answers nothing, so connect-src admits no network at all.
inline constexpr std::string_view asset_scheme = "vessik";
inline constexpr std::string_view ipc_scheme = "vessik-ipc";
inline constexpr std::string_view host = "localhost";
inline constexpr std::string_view asset_origin = "vessik://localhost";
inline constexpr std::string_view ipc_origin = "vessik-ipc://localhost";

// The five directives; the shell appends the hash of its own injected script to script-src.
inline constexpr std::string_view policy_default_src = "default-src 'self'";
inline constexpr std::string_view policy_style_src = "style-src 'self'";
inline constexpr std::string_view policy_script_src = "script-src 'self'";
inline constexpr std::string_view policy_img_src = "img-src 'self' data: vessik://localhost";
inline constexpr std::string_view policy_connect_src = "connect-src vessik-ipc://localhost";

// The page's one capability: window `main`, and of the application's commands these six (the
// five of the page's work, and initial_image: the image the app was opened with).
struct Capability {
    std::string_view identifier;
    std::string_view window;
    std::array<std::string_view, 6> commands;
};

inline constexpr Capability default_capability{
    .identifier = "default",
    .window = "main",
    .commands = {"list_devices", "pick_image", "start_job", "job_status", "build_info",
                 "initial_image"},
};

}  // namespace vessik::config
