// The page's origin: requests on the app's scheme are answered from the asset table, each with
// its content type and the content policy as response headers. Only the app's host is served.
// The IPC scheme exists so that connect-src can name an origin the shell owns; it answers
// nothing.
#include "config/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/cocoa/parts.hpp"

namespace vessik::shell {

bool is_own_origin(NSURL* url) {
    if (!url) return false;
    return [url.scheme isEqualToString:ns_string(config::asset_scheme)] &&
           [url.host isEqualToString:ns_string(config::host)] && url.port == nil &&
           url.user == nil && url.password == nil;
}

}  // namespace vessik::shell

namespace {

void respond(id<WKURLSchemeTask> task, const std::string& policy, NSInteger status,
             const std::string& body, const std::string& content_type) {
    NSDictionary* headers = @{
        @"Content-Type" : vessik::shell::ns_string(content_type),
        @"Content-Security-Policy" : vessik::shell::ns_string(policy),
        @"Content-Length" : [NSString stringWithFormat:@"%lu", (unsigned long)body.size()],
        @"X-Content-Type-Options" : @"nosniff",
    };
    NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:task.request.URL
                                                              statusCode:status
                                                             HTTPVersion:@"HTTP/1.1"
                                                            headerFields:headers];
    [task didReceiveResponse:response];
    [task didReceiveData:[NSData dataWithBytes:body.data() length:body.size()]];
    [task didFinish];
}

}  // namespace

@implementation VessikAssetScheme
- (instancetype)initWithParts:(vessik::shell::Shell::Parts*)parts {
    if ((self = [super init])) parts_ = parts;
    return self;
}
// Answered at once on the main thread: the files are small and already in memory.
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
    using namespace vessik::shell;
    const std::string& policy = parts_->context->policy;
    const std::string text = "text/plain; charset=utf-8";
    NSURL* url = task.request.URL;
    if (!is_own_origin(url)) {
        respond(task, policy, 404, "", text);
        return;
    }
    auto file = serve_asset(url.path ? utf8_bytes(url.path) : std::string("/"));
    if (!file)
        respond(task, policy, 500, file.error(), text);
    else if (!*file)
        respond(task, policy, 404, "", text);
    else
        respond(task, policy, 200, (*file)->body, (*file)->content_type);
}
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
}
@end

@implementation VessikIpcScheme
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
    [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain
                                               code:NSURLErrorNoPermissionsToReadFile
                                           userInfo:@{
                                               NSLocalizedDescriptionKey :
                                                   @"commands go through window.vessik.invoke"
                                           }]];
}
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
}
@end
