// The window and its web view on macOS, locked down like the GTK one: the page may navigate
// only within its own origin, opens no other windows, gets no context menu, no inspector and no
// capture permissions, and nothing is stored between runs. The close guard decides every close
// and every termination (the window's button, Quit, logout): both are refused only while a job
// is busy. The event loop ends when the window has closed, or the system ends the app.
#include "config/app_config.hpp"
#include "shell/asset_table.hpp"
#include "shell/cocoa/parts.hpp"

using vessik::shell::Shell;

// A web view without a context menu: WebKit offers no switch, so its menu is emptied before it
// would open, and an empty menu is not shown.
@interface VessikWebView : WKWebView
@end
@implementation VessikWebView
- (void)willOpenMenu:(NSMenu*)menu withEvent:(NSEvent*)event {
    while (menu.numberOfItems > 0) [menu removeItemAtIndex:0];
}
@end

@interface VessikWindowDelegate : NSObject <NSWindowDelegate, NSApplicationDelegate> {
    Shell::Parts* parts_;
}
- (instancetype)initWithParts:(Shell::Parts*)parts;
@end

@implementation VessikWindowDelegate
- (instancetype)initWithParts:(Shell::Parts*)parts {
    if ((self = [super init])) parts_ = parts;
    return self;
}
- (BOOL)mayClose {
    return !parts_->core || vessik::core::may_close(parts_->core->shared);
}
// Refusing is silent: the window simply stays.
- (BOOL)windowShouldClose:(NSWindow*)sender {
    return [self mayClose];
}
- (void)windowWillClose:(NSNotification*)notification {
    parts_->closed = true;
    parts_->window.delegate = nil;
    parts_->dialog.set_parent(nullptr);
    // stop: takes effect once the loop has handled one more event; post one.
    [NSApp stop:nil];
    NSEvent* wake = [NSEvent otherEventWithType:NSApplicationDefined
                                       location:NSZeroPoint
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:NO];
}
// Quit (Command-Q), logout, restart and shut down all ask here. Only a busy job refuses (the
// close guard's rule), as it refuses a close; otherwise the system ends the app, and a logout
// or shut down is not held up by a window that has nothing to lose.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    return [self mayClose] ? NSTerminateNow : NSTerminateCancel;
}
// The app ends without returning from its event loop: the command in progress (a disk list)
// finishes and no other starts, so no thread of ours runs on while the process exits.
- (void)applicationWillTerminate:(NSNotification*)notification {
    parts_->commands.reset();
}
// A file opened with the app (its icon, "Open With", a document dropped on the Dock): the
// first local one becomes the image that the page starts with, as its argument does on Linux.
- (void)application:(NSApplication*)application openURLs:(NSArray<NSURL*>*)urls {
    if (!parts_->core) return;
    for (NSURL* url in urls) {
        if (!url.isFileURL || url.path == nil) continue;
        parts_->core->initial_image->set(std::filesystem::path(url.path.fileSystemRepresentation));
        return;
    }
}
@end

@interface VessikPageDelegate : NSObject <WKNavigationDelegate, WKUIDelegate>
@end

@implementation VessikPageDelegate
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
    const bool own = action.targetFrame != nil && vessik::shell::is_own_origin(action.request.URL);
    decisionHandler(own ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}
// No new windows, whatever the page asks.
- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
    return nil;
}
- (void)webView:(WKWebView*)webView
    requestMediaCapturePermissionForOrigin:(WKSecurityOrigin*)origin
                          initiatedByFrame:(WKFrameInfo*)frame
                                      type:(WKMediaCaptureType)type
                           decisionHandler:(void (^)(WKPermissionDecision))decisionHandler {
    decisionHandler(WKPermissionDecisionDeny);
}
@end

namespace vessik::shell {
namespace {

// The application menu with Quit, so that Command-Q reaches the close guard.
void install_menu() {
    NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];
    NSMenuItem* app_item = [[NSMenuItem alloc] initWithTitle:@"" action:nullptr keyEquivalent:@""];
    [bar addItem:app_item];
    NSMenu* app_menu = [[NSMenu alloc] initWithTitle:@"Vessik"];
    [app_menu addItemWithTitle:@"Quit Vessik" action:@selector(terminate:) keyEquivalent:@"q"];
    app_item.submenu = app_menu;
    NSApp.mainMenu = bar;
}

// The compiled-in 32x32 icon, for a run outside the bundle (whose icon.icns the Dock shows).
NSImage* window_icon() {
    const auto rgba = window_icon_rgba();
    NSBitmapImageRep* bitmap =
        [[NSBitmapImageRep alloc] initWithBitmapDataPlanes:nullptr
                                                pixelsWide:32
                                                pixelsHigh:32
                                             bitsPerSample:8
                                           samplesPerPixel:4
                                                  hasAlpha:YES
                                                  isPlanar:NO
                                            colorSpaceName:NSDeviceRGBColorSpace
                                              bitmapFormat:NSAlphaNonpremultipliedBitmapFormat
                                               bytesPerRow:32 * 4
                                              bitsPerPixel:32];
    std::copy(rgba.begin(), rgba.end(), bitmap.bitmapData);
    NSImage* image = [[NSImage alloc] initWithSize:NSMakeSize(32, 32)];
    [image addRepresentation:bitmap];
    return image;
}

WKWebViewConfiguration* page_configuration(Shell::Parts& parts) {
    WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
    configuration.websiteDataStore = [WKWebsiteDataStore nonPersistentDataStore];
    configuration.preferences.javaScriptCanOpenWindowsAutomatically = NO;
    parts.assets = [[VessikAssetScheme alloc] initWithParts:&parts];
    parts.ipc = [[VessikIpcScheme alloc] init];
    [configuration setURLSchemeHandler:parts.assets forURLScheme:ns_string(config::asset_scheme)];
    [configuration setURLSchemeHandler:parts.ipc forURLScheme:ns_string(config::ipc_scheme)];

    WKUserContentController* content = configuration.userContentController;
    parts.bridge = [[VessikBridge alloc] initWithParts:&parts];
    [content addScriptMessageHandlerWithReply:parts.bridge
                                 contentWorld:[WKContentWorld pageWorld]
                                         name:@"vessik"];
    // The page starts in the user's first preferred language when that is Chinese, else English.
    NSString* preferred = [NSLocale preferredLanguages].firstObject;
    const bool chinese = preferred != nil && [preferred hasPrefix:@"zh"];
    WKUserScript* language =
        [[WKUserScript alloc] initWithSource:ns_string(language_script(chinese))
                               injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                            forMainFrameOnly:YES];
    [content addUserScript:language];
    WKUserScript* script =
        [[WKUserScript alloc] initWithSource:ns_string(bridge_script())
                               injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                            forMainFrameOnly:YES];
    [content addUserScript:script];
    return configuration;
}

}  // namespace

Shell::Shell() : parts_(std::make_unique<Parts>()) {}

Shell::~Shell() {
    parts_->commands.reset();  // no command may reach the core or the window from now on
    if (NSApp.delegate == parts_->window_delegate) NSApp.delegate = nil;
    if (parts_->window && !parts_->closed) {
        parts_->window.delegate = nil;
        [parts_->window close];
    }
}

void Shell::serve(const core::Core& core) {
    parts_->core = &core;
}
core::FileDialog& Shell::file_dialog() {
    return parts_->dialog;
}
bool Shell::closed() const {
    return parts_->closed;
}

Outcome Shell::open(const Context& context) {
    auto& parts = *parts_;
    parts.context = context;
    // The bundle makes this a regular app with a Dock icon and a menu bar.
    [NSApplication sharedApplication];
    parts.window_delegate = [[VessikWindowDelegate alloc] initWithParts:&parts];
    NSApp.delegate = parts.window_delegate;
    install_menu();
    if (![[NSBundle mainBundle] objectForInfoDictionaryKey:@"CFBundleIconFile"])
        NSApp.applicationIconImage = window_icon();

    const auto& window = context.window;
    const NSRect frame = NSMakeRect(0, 0, window.width, window.height);
    NSWindowStyleMask style = NSWindowStyleMaskTitled;
    if (window.closable) style |= NSWindowStyleMaskClosable;
    if (window.minimizable) style |= NSWindowStyleMaskMiniaturizable;
    if (window.resizable) style |= NSWindowStyleMaskResizable;
    parts.window = [[NSWindow alloc] initWithContentRect:frame
                                               styleMask:style
                                                 backing:NSBackingStoreBuffered
                                                   defer:NO];
    if (!parts.window) return fail("cannot create the window");
    parts.window.releasedWhenClosed = NO;
    parts.window.title = ns_string(window.title);
    parts.window.contentMinSize = frame.size;
    parts.window.contentMaxSize = frame.size;
    [[parts.window standardWindowButton:NSWindowZoomButton] setEnabled:window.maximizable];
    parts.window.delegate = parts.window_delegate;

    parts.page_delegate = [[VessikPageDelegate alloc] init];
    parts.view = [[VessikWebView alloc] initWithFrame:frame
                                        configuration:page_configuration(parts)];
    parts.view.navigationDelegate = parts.page_delegate;
    parts.view.UIDelegate = parts.page_delegate;
    parts.window.contentView = parts.view;
    parts.dialog.set_parent((__bridge void*)parts.window);

    parts.commands.emplace();
    NSURL* page = [NSURL URLWithString:ns_string(context.page_url)];
    [parts.view loadRequest:[NSURLRequest requestWithURL:page]];
    // No position is given: the system's own placement for such a window is the screen's centre.
    [parts.window center];
    [parts.window makeKeyAndOrderFront:nil];
    [NSApp activateIgnoringOtherApps:YES];
    return {};
}

Outcome Shell::run(const Context& context) {
    if (auto opened = open(context); !opened) return fail(opened.error());
    if (!parts_->closed) [NSApp run];
    return {};
}

}  // namespace vessik::shell
