// The Cocoa shell's state shared by its pieces (window, asset scheme, bridge): Objective-C++
// only. Everything here lives on the main thread, except the command thread, which is posted
// to from there. Object pointers are strong references under automatic reference counting.
// Instance variables are declared in the interfaces, as runtimes without a non-fragile ABI
// require.
#pragma once

#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/cocoa/file_dialog.hpp"
#include "shell/command_thread.hpp"
#include "shell/shell.hpp"

@class VessikWindowDelegate;
@class VessikPageDelegate;
@class VessikAssetScheme;
@class VessikIpcScheme;
@class VessikBridge;

namespace vessik::shell {

struct Shell::Parts {
    const core::Core* core = nullptr;
    CocoaImageDialog dialog;
    std::optional<Context> context;
    std::optional<CommandThread> commands;
    NSWindow* window = nil;
    WKWebView* view = nil;
    VessikWindowDelegate* window_delegate = nil;
    VessikPageDelegate* page_delegate = nil;
    VessikAssetScheme* assets = nil;
    VessikIpcScheme* ipc = nil;
    VessikBridge* bridge = nil;
    bool closed = false;
};

// Runs `work` on the main thread after `delay_seconds`; callable from any thread.
void post_to_main(std::function<void()> work, double delay_seconds = 0);

// Whether `url` is on the page's own origin (the asset scheme on its host, no port or user).
bool is_own_origin(NSURL* url);

// UTF-8 bytes of a string, with their exact length: a NUL inside stays part of the text.
std::string utf8_bytes(NSString* text);
NSString* ns_string(std::string_view text);

}  // namespace vessik::shell

// The asset table on the app's scheme; the IPC scheme, which answers nothing.
@interface VessikAssetScheme : NSObject <WKURLSchemeHandler> {
    vessik::shell::Shell::Parts* parts_;
}
- (instancetype)initWithParts:(vessik::shell::Shell::Parts*)parts;
@end
@interface VessikIpcScheme : NSObject <WKURLSchemeHandler>
@end

// window.vessik.invoke's other end: requests to core::invoke, answers back on the main thread.
@interface VessikBridge : NSObject <WKScriptMessageHandlerWithReply> {
    vessik::shell::Shell::Parts* parts_;
}
- (instancetype)initWithParts:(vessik::shell::Shell::Parts*)parts;
@end
