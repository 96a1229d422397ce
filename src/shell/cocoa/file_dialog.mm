// NSOpenPanel attached to the window as a sheet. The filter is applied by the panel's delegate
// rather than by a list of file types, so that ISO, Img and any other letter case pass too, and
// so do the compressed forms (core/image_kinds.hpp);
// folders stay enabled so the user can move through them.
#include "shell/cocoa/file_dialog.hpp"

#include "core/image_kinds.hpp"
#include "shell/cocoa/parts.hpp"

struct vessik::shell::CocoaImageDialog::Parent {
    NSWindow* window = nil;  // main thread only
};

@interface VessikImageFilter : NSObject <NSOpenSavePanelDelegate>
@end

@implementation VessikImageFilter
- (BOOL)panel:(id)sender shouldEnableURL:(NSURL*)url {
    NSNumber* directory = nil;
    [url getResourceValue:&directory forKey:NSURLIsDirectoryKey error:nullptr];
    if (directory.boolValue) return YES;
    NSString* name = url.lastPathComponent;
    return name != nil && vessik::core::is_image_name(name.UTF8String);
}
@end

namespace vessik::shell {

using Done = std::function<void(std::optional<std::filesystem::path>)>;

CocoaImageDialog::CocoaImageDialog() : parent_(std::make_shared<Parent>()) {}
CocoaImageDialog::~CocoaImageDialog() = default;

void CocoaImageDialog::set_parent(void* ns_window) {
    parent_->window = (__bridge NSWindow*)ns_window;
}

void CocoaImageDialog::open(Done done) {
    post_to_main([parent = parent_, done = std::move(done)] {
        NSOpenPanel* panel = [NSOpenPanel openPanel];
        VessikImageFilter* filter = [[VessikImageFilter alloc] init];
        panel.canChooseFiles = YES;
        panel.canChooseDirectories = NO;
        panel.allowsMultipleSelection = NO;
        panel.delegate = filter;  // the panel holds its delegate weakly: the block keeps it
        auto answer = [done, filter](NSModalResponse response, NSOpenPanel* closed) {
            std::optional<std::filesystem::path> chosen;
            if (response == NSModalResponseOK && closed.URL.fileURL)
                chosen = std::filesystem::path(closed.URL.path.fileSystemRepresentation);
            closed.delegate = nil;
            (void)filter;
            done(std::move(chosen));
        };
        if (parent->window) {
            [panel beginSheetModalForWindow:parent->window
                          completionHandler:^(NSModalResponse response) {
                            answer(response, panel);
                          }];
        } else {
            answer([panel runModal], panel);
        }
    });
}

}  // namespace vessik::shell
