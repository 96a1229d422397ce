// The invoke bridge. A message {name, args} arrives on the main thread with a reply handler;
// the two strings go to core::invoke on the command thread; the answer goes back to the main
// thread, where WebKit wants its reply. The answer is the JSON text (the bridge script parses
// it) or the failure text, which rejects the page's promise with an Error carrying it. A
// request dropped without an answer (the command thread stopping) is still answered, so no
// page promise waits for ever.
#include <memory>
#include <mutex>

#include "core/invoke.hpp"
#include "shell/cocoa/parts.hpp"

namespace {

using vessik::Result;
using ReplyHandler = void (^)(id reply, NSString* error);

// Answers a request exactly once, from any thread; the handler is called on the main thread.
class ReplySlot {
  public:
    explicit ReplySlot(ReplyHandler handler) : handler_([handler copy]) {}
    ~ReplySlot() { answer(vessik::fail("the request was dropped before it ran")); }
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;

    void answer(Result<std::string> result) {
        ReplyHandler handler = nil;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
            handler_ = nil;
        }
        if (!handler) return;
        vessik::shell::post_to_main([handler, result = std::move(result)] {
            if (result)
                handler(vessik::shell::ns_string(*result), nil);
            else
                handler(nil, vessik::shell::ns_string(result.error()));
        });
    }

  private:
    std::mutex mutex_;
    ReplyHandler handler_;
};

// The frame's own page, as the navigation rules keep it: the asset scheme on its host.
bool is_own_origin_frame(WKFrameInfo* frame) {
    return vessik::shell::is_own_origin(frame.request.URL);
}

}  // namespace

@implementation VessikBridge
- (instancetype)initWithParts:(vessik::shell::Shell::Parts*)parts {
    if ((self = [super init])) parts_ = parts;
    return self;
}
- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* error))replyHandler {
    using namespace vessik;
    auto slot = std::make_shared<ReplySlot>(replyHandler);
    NSDictionary* body = [message.body isKindOfClass:[NSDictionary class]] ? message.body : nil;
    id name = [body objectForKey:@"name"];
    id args = [body objectForKey:@"args"];
    if (!message.frameInfo.mainFrame || !is_own_origin_frame(message.frameInfo)) {
        slot->answer(fail("invalid request: not from the app's page"));
        return;
    }
    if (![name isKindOfClass:[NSString class]] || ![args isKindOfClass:[NSString class]]) {
        slot->answer(fail(body ? "invalid request: name and args must be texts"
                               : "invalid request: not an object"));
        return;
    }
    if (!parts_->commands || !parts_->core) {
        slot->answer(fail("the shell is not running"));
        return;
    }
    const core::Core* core = parts_->core;
    parts_->commands->post(
        [core, slot, name = shell::utf8_bytes(name), args = shell::utf8_bytes(args)] {
            core::invoke(*core, name, args,
                         [slot](Result<std::string> answer) { slot->answer(std::move(answer)); });
        });
}
@end
