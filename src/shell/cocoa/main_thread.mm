// Hops onto the main thread through the run loop (performSelectorOnMainThread), and page
// script run from it. A task object carries the C++ callable; it owns it until it runs.
#include <memory>

#include "shell/cocoa/parts.hpp"

using Work = std::function<void()>;

@interface VessikMainTask : NSObject {
    Work* work_;  // owned; released when the task runs
    double delay_;
}
- (instancetype)initWithWork:(Work*)work delay:(double)delay;
- (void)schedule;
- (void)run;
@end

@implementation VessikMainTask
- (instancetype)initWithWork:(Work*)work delay:(double)delay {
    if ((self = [super init])) {
        work_ = work;
        delay_ = delay;
    }
    return self;
}
// On the main thread: now, or once the delay has passed on its run loop.
- (void)schedule {
    if (delay_ > 0)
        [self performSelector:@selector(run) withObject:nil afterDelay:delay_];
    else
        [self run];
}
- (void)run {
    std::unique_ptr<Work> work(work_);
    work_ = nullptr;
    if (work) (*work)();
}
@end

namespace vessik::shell {

void post_to_main(std::function<void()> work, double delay_seconds) {
    VessikMainTask* task =
        [[VessikMainTask alloc] initWithWork:std::make_unique<Work>(std::move(work)).release()
                                       delay:delay_seconds];
    [task performSelectorOnMainThread:@selector(schedule) withObject:nil waitUntilDone:NO];
}

std::string utf8_bytes(NSString* text) {
    // Lossy only for lone surrogates, which UTF-8 cannot carry; they become U+FFFD.
    NSData* data = [text dataUsingEncoding:NSUTF8StringEncoding allowLossyConversion:YES];
    if (!data) return {};
    return std::string(static_cast<const char*>(data.bytes), data.length);
}

NSString* ns_string(std::string_view text) {
    NSString* string = [[NSString alloc] initWithBytes:text.data()
                                                length:text.size()
                                              encoding:NSUTF8StringEncoding];
    return string ? string : @"";
}

void Shell::on_ui_thread(std::function<void()> work, std::chrono::milliseconds delay) {
    post_to_main(std::move(work), static_cast<double>(delay.count()) / 1000.0);
}

void Shell::run_script(const std::string& body, std::function<void(Result<std::string>)> done) {
    WKWebView* view = parts_->view;
    if (!view) {
        done(fail("the window is closed"));
        return;
    }
    // The answer travels as JSON text, so that what the caller reads does not depend on how
    // WebKit turns script values into objects.
    NSString* wrapped = ns_string("return JSON.stringify(await (async () => {" + body +
                                  "})()) ?? \"null\";");
    auto callback = std::make_shared<std::function<void(Result<std::string>)>>(std::move(done));
    [view callAsyncJavaScript:wrapped
                    arguments:@{}
                      inFrame:nil
               inContentWorld:[WKContentWorld pageWorld]
            completionHandler:^(id value, NSError* error) {
              if (error) {
                  (*callback)(fail(utf8_bytes(error.localizedDescription)));
              } else if ([value isKindOfClass:[NSString class]]) {
                  (*callback)(utf8_bytes(value));
              } else {
                  (*callback)(std::string("null"));
              }
            }];
}

}  // namespace vessik::shell
