// The page's origin: requests on the app's scheme are answered from the asset table, each with
// its content type and the content policy. Both headers go in one set, because setting the
// header set replaces a content type given earlier, and WebKit refuses a style sheet without
// one. Only the app's host is served; the IPC scheme exists so that connect-src can name an
// origin the shell owns, and it answers nothing.
#include <cstring>
#include <string>

#include "config/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/shell_parts.hpp"

namespace vessik::shell {
namespace {

void respond(WebKitURISchemeRequest* request, const Shell::Parts& parts, int status,
             const char* reason, std::string body, const std::string& content_type) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, reason);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", parts.context->policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& parts = *static_cast<const Shell::Parts*>(data);
    if (!is_own_origin(webkit_uri_scheme_request_get_uri(request))) {
        respond(request, parts, 404, "Not Found", "", "text/plain; charset=utf-8");
        return;
    }
    auto file = serve_asset(webkit_uri_scheme_request_get_path(request));
    if (!file) {
        respond(request, parts, 500, "Internal Server Error", file.error(),
                "text/plain; charset=utf-8");
    } else if (!*file) {
        respond(request, parts, 404, "Not Found", "", "text/plain; charset=utf-8");
    } else {
        respond(request, parts, 200, "OK", std::move((*file)->body), (*file)->content_type);
    }
}

void refuse(WebKitURISchemeRequest* request, gpointer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                        "commands go through window.vessik.invoke");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

}  // namespace

bool is_own_origin(std::string_view uri) {
    GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const bool own = scheme && host && config::asset_scheme == scheme && config::host == host &&
                     g_uri_get_port(parsed) == -1 && !g_uri_get_userinfo(parsed);
    g_uri_unref(parsed);
    return own;
}

void register_schemes(WebKitWebContext* context, const Shell::Parts& parts) {
    const std::string asset(config::asset_scheme), ipc(config::ipc_scheme);
    webkit_web_context_register_uri_scheme(context, asset.c_str(), serve,
                                           const_cast<Shell::Parts*>(&parts), nullptr);
    webkit_web_context_register_uri_scheme(context, ipc.c_str(), refuse, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const auto& scheme : {asset, ipc}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
}

}  // namespace vessik::shell
