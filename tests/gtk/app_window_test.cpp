// The app's real window: the shell library the app runs, with the macOS disk platform answering
// from the stand-in tools, driven through its web view under Xvfb. Each test opens a fresh
// window on a fresh web context.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/arguments.hpp"
#include "backend/macos/macos_platform.hpp"
#include "core/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "shell/context.hpp"
#include "shell/gtk/native.hpp"
#include "shell/shell.hpp"
#include "support/file_dialog.hpp"
#include "support/tool_env.hpp"
#include "support/window_driver.hpp"

namespace vessik::shell {
namespace {

using nlohmann::json;
using testing::diskutil_list_plist;
using testing::integer;
using testing::js;
using testing::js_json;
using testing::pump_until;

const json list_args = {"list", "-plist", "external", "physical"};

// Counts the emissions of one signal, whatever its handlers return.
class SignalWatch {
  public:
    // id_ is declared before hook_, so it is set by the time the hook is added. The lookup needs
    // the type's class to be loaded already, which is why the tests open the window before they
    // make a watch. The hook sees the signal on every instance in the process, not on one widget.
    SignalWatch(GType type, const char* signal)
        : id_(g_signal_lookup(signal, type)),
          hook_(g_signal_add_emission_hook(id_, 0, count, this, nullptr)) {}
    // The hook holds a bare pointer to this object, so it must be gone before the object is.
    ~SignalWatch() { g_signal_remove_emission_hook(id_, hook_); }
    // A copy would remove the same hook a second time, while the hook went on counting into the
    // original.
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    int count() const { return count_; }

  private:
    // Returning TRUE keeps the hook installed; FALSE would drop it after the first emission and
    // the count would stop at 1.
    static gboolean count(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
        ++static_cast<SignalWatch*>(data)->count_;
        return TRUE;
    }
    guint id_;
    gulong hook_;
    int count_ = 0;
};

// The app as main() wires it, on the macOS platform over the stand-in tools.
class AppWindow : public ::testing::Test {
  protected:
    // Two disks, whose sizes come back unchanged in the list_devices answer. A test that needs a
    // slower tool replaces the script, not this answer.
    void SetUp() override {
        env.answer("diskutil", list_args,
                   {{"stdout", diskutil_list_plist({{"disk4", integer(16008609792)},
                                                    {"disk6", integer(31914983424)}})}});
    }

    // Opens the window with the given dialog (the shell's own when null) and waits for the
    // page's first draw.
    void open(core::FileDialog* dialog = nullptr) {
        // The dialog is set before the core is handed to the shell, so no command can meet the
        // null one the core starts with. A failed ASSERT in here ends only open(), not the test
        // that called it.
        core.dialog = dialog ? dialog : &shell.file_dialog();
        shell.serve(core);
        auto context = build_context();
        ASSERT_TRUE(context) << context.error();
        ASSERT_TRUE(shell.open(*context));
        ASSERT_TRUE(pump_until([this] {
            return js(view(), "return document.documentElement.dataset.ready === '1';") == "true";
        })) << "the page never drew";
    }

    WebKitWebView* view() const { return native_view(shell); }

    // Waits until the drop-down list shows `count` disks.
    bool devices_shown(std::size_t count) {
        // Counts option elements whatever their value, so an entry that names no disk would count
        // as well; the tests wait for 2, the number of disks in SetUp.
        return pump_until([&] {
            return js_json(view(),
                           "return document.querySelectorAll('select.device-select option')"
                           ".length;") == json(count);
        });
    }

    // The members are built in this order and destroyed in reverse: the platform exists before the
    // services made from it, and the shell goes before the core it serves.
    testing::ToolEnv env;
    backend::macos::MacosPlatform platform{testing::stand_in_tools()};
    core::Core core{core::Shared{}, runtime::make_services(platform), nullptr};
    Shell shell;
};

TEST_F(AppWindow, LoadsThePageFromTheAssetTableWithItsStyleAndHeaderIcon) {
    open();
    // decode() is awaited because naturalWidth stays 0 until the image has loaded, and a broken
    // image makes it reject.
    const auto page = js_json(view(), R"(
        const icon = document.querySelector("img.app-icon");
        await icon.decode();
        return {
            url: location.href,
            title: document.title,
            background: getComputedStyle(document.documentElement).backgroundColor,
            header: getComputedStyle(document.querySelector("header")).height,
            icon: [icon.src.slice(0, 19), icon.naturalWidth > 0, icon.getBoundingClientRect().width],
            bridgeFrozen: Object.isFrozen(window.vessik),
        };)");
    EXPECT_EQ(page["url"], "vessik://localhost/index.html");
    EXPECT_EQ(page["title"], "Vessik");
    EXPECT_EQ(page["background"], "rgb(243, 246, 251)") << "the style sheet did not apply";
    EXPECT_EQ(page["header"], "51px");
    // The 19 characters kept of the source are just the data URL's prefix up to its comma; 30 is
    // the width the icon is laid out at, not its natural one.
    EXPECT_EQ(page["icon"], json({"data:image/svg+xml,", true, 30}));
    EXPECT_EQ(page["bridgeFrozen"], true);
    EXPECT_TRUE(testing::screenshot(view(), "main"));
}

TEST_F(AppWindow, WindowIsFixedAt920By630WithTheAppIcon) {
    open();
    GtkWindow* window = native_window(shell);
    EXPECT_FALSE(gtk_window_get_resizable(window));
    EXPECT_STREQ(gtk_window_get_title(window), "Vessik");
    // The size is only allocated once the main loop has run the layout, hence the wait. The web
    // view fills the whole window, so the same 920 by 630 is expected of the view, the window and
    // the page's viewport.
    ASSERT_TRUE(pump_until([&] {
        GtkAllocation box;
        gtk_widget_get_allocation(GTK_WIDGET(view()), &box);
        return box.width == 920 && box.height == 630;
    }));
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 920);
    EXPECT_EQ(height, 630);
    EXPECT_EQ(js_json(view(), "return [innerWidth, innerHeight];"), json({920, 630}));
    GdkPixbuf* icon = gtk_window_get_icon(window);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    // The tile's centre is the icon's blue, its corner transparent.
    const guchar* pixels = gdk_pixbuf_get_pixels(icon);
    // Row 16, column 4. With alpha a pixel takes four bytes, so the column adds 16 bytes; rows lie
    // rowstride bytes apart, which may be more than 32 * 4 = 128 because of padding.
    const guchar* centre =
        pixels + std::ptrdiff_t{16} * gdk_pixbuf_get_rowstride(icon) + std::ptrdiff_t{4} * 4;
    // Bytes run red, green, blue, alpha: index 2 is this pixel's blue, and index 3 below is the
    // alpha of the top left pixel.
    EXPECT_GT(centre[2], 150);
    EXPECT_EQ(pixels[3], 0);
}

// One thing the page's content policy must stop. The attempt is pasted into a larger script, so it
// must be made of complete statements.
struct PolicyCase {
    const char* label;
    const char* attempt;    // page script that tries to load or run something
    const char* directive;  // the directive the policy must cite
};

TEST_F(AppWindow, PolicyRefusesInlineScriptAndForeignContent) {
    open();
    // The .invalid domain is reserved and never resolves, so no case depends on the network. The
    // fetch swallows its own rejection, as only the policy event matters.
    const PolicyCase cases[] = {
        {"inline script",
         "const s = document.createElement('script'); s.textContent = 'window.ran = true';"
         "document.body.append(s);",
         "script-src"},
        {"foreign script",
         "const s = document.createElement('script'); s.src = 'https://example.invalid/x.js';"
         "document.body.append(s);",
         "script-src"},
        {"foreign image",
         "const i = new Image(); i.src = 'https://example.invalid/x.png'; document.body.append(i);",
         "img-src"},
        {"inline style",
         "const s = document.createElement('style'); s.textContent = 'body{color:red}';"
         "document.head.append(s);",
         "style-src"},
        {"connection", "fetch('https://example.invalid/').catch(() => {});", "connect-src"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The listener is added before the attempt so that the event cannot be missed, and fires
        // once so that each case gets its own. Were the attempt allowed, no event would come and
        // the await would never settle.
        const auto seen = js_json(view(), std::string(R"(
            const refused = new Promise((resolve) => document.addEventListener(
                "securitypolicyviolation", (e) => resolve(e.effectiveDirective), { once: true }));
            )") + c.attempt + R"(
            const directive = await refused;
            return { directive, ran: window.ran === true };)");
        // Only the start is compared, since the engine may cite a narrower directive:
        // "script-src-elem" passes for "script-src".
        EXPECT_TRUE(seen["directive"].is_string() &&
                    seen["directive"].get<std::string>().starts_with(c.directive))
            << seen.dump();
        // Only the inline script sets window.ran. The cases share one page, so the later ones also
        // confirm that it did not run belatedly.
        EXPECT_EQ(seen["ran"], false);
    }
}

TEST_F(AppWindow, ListDevicesRoundTripsThroughTheBridgeAndFillsTheList) {
    open();
    ASSERT_TRUE(devices_shown(2));
    // Asks over the bridge directly, apart from the page's own request. The argument passed along
    // does not change the answer.
    EXPECT_EQ(
        js_json(view(), "return await window.vessik.invoke('list_devices', {device: 1});"),
        json::parse(R"([{"path":"/dev/disk4","name":"disk4","size":16008609792,"mounted":false},
                              {"path":"/dev/disk6","name":"disk6","size":31914983424,"mounted":false}])"));
    const auto options = js_json(view(), R"(
        return Array.from(document.querySelectorAll("select.device-select option"), (o) => o.value);)");
    EXPECT_EQ(options, json({"/dev/disk4", "/dev/disk6"}));
    // One call for the page filling its list and one for the invoke above; the page may ask more
    // often, so this is a lower bound.
    EXPECT_GE(env.calls_of("diskutil").size(), 2u);
    EXPECT_TRUE(testing::screenshot(view(), "devices"));
}

TEST_F(AppWindow, FailuresRejectWithAnErrorCarryingTheText) {
    open();
    struct Case {
        const char* call;
        std::string message;
    };
    // Names must match exactly, in case and punctuation. The doubled backslash reaches the page as
    // a JavaScript escape, so a real NUL is sent; in the expected message it stays a backslash, a
    // "u" and digits, as the error text shows the NUL escaped.
    const Case cases[] = {
        {"invoke('foo')", "command foo not found"},
        {"invoke('List_devices')", "command List_devices not found"},
        {"invoke('list-devices')", "command list-devices not found"},
        // The bridge carries the whole name: a NUL byte must not cut it to a command's name.
        {"invoke('job_status\\u0000x')", "command job_status\\u0000x not found"},
        {"invoke('start_job', {})",
         "invalid args `image` for command `start_job`: command start_job missing required key "
         "image"},
        {"invoke('start_job', {image: 5})",
         "invalid args `image` for command `start_job`: invalid type: integer `5`, expected a "
         "string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // A call that succeeds yields 'answered', which can never equal the expected pair, so a
        // missing rejection fails the test too.
        const auto failure = js_json(view(), std::string("try { await window.vessik.") + c.call +
                                                 "; return 'answered'; } catch (e) {"
                                                 " return [e instanceof Error, e.message]; }");
        EXPECT_EQ(failure, json({true, c.message}));
    }
    const auto job = js_json(view(), "return await window.vessik.invoke('job_status');");
    EXPECT_EQ(job["busy"], false) << "a refused start_job must leave the job alone";
}

TEST_F(AppWindow, PickImageAnswersThroughTheDialogAndTheChosenPathShows) {
    // core.dialog points to this local, so every pick must be over before the test body ends.
    testing::FakeDialog dialog;
    dialog.answer = "/media/images/debian-12.iso";
    open(&dialog);
    js(view(), "document.querySelector('button.choose').click();");
    EXPECT_TRUE(pump_until([&] {
        return js_json(view(), "return document.querySelector('.file-path').textContent;") ==
               "/media/images/debian-12.iso";
    }));
    // Without an answer the dialog acts as if cancelled, and the page gets null instead of a path.
    dialog.answer.reset();
    EXPECT_EQ(js(view(), "return await window.vessik.invoke('pick_image');"), "null");
}

// The real native dialog: one filter for disk images; cancel answers null, a choice its path.
TEST_F(AppWindow, NativeFileDialogOffersDiskImagesAndAnswersAsynchronously) {
    open();
    // Searches the process's top-level windows and gives null while no visible file dialog is
    // among them, so it can be polled. Freeing the list leaves the windows themselves alone.
    const auto find_dialog = []() -> GtkFileChooser* {
        GtkFileChooser* found = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
                found = GTK_FILE_CHOOSER(w->data);
        g_list_free(windows);
        return found;
    };
    // A compressed image, as the window writes it: the filter must let it be picked by browsing.
    const auto image = env.dir() / "stick.img.xz";
    std::ofstream(image) << "x";
    // Cancelling comes first, so the second round also shows that a cancelled pick does not block
    // the next one.
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "chosen" : "cancelled");
        // Starts the call without waiting for it: the answer can only come once the dialog has
        // been responded to below, and pick.wait() collects it then.
        testing::JsCall pick(view(), "return await window.vessik.invoke('pick_image');");
        ASSERT_TRUE(pump_until([&] { return find_dialog() != nullptr; }));
        GtkFileChooser* chooser = find_dialog();
        // Meanwhile the command thread is free: other commands still answer.
        EXPECT_EQ(js_json(view(), "return (await window.vessik.invoke('job_status')).busy;"),
                  false);
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        ASSERT_EQ(g_slist_length(filters), 1u);
        GVariant* filter = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(filters->data));
        gchar* text = g_variant_print(filter, FALSE);
        // Each letter is a class of both cases, so *.[iI][sS][oO] matches WIN11.ISO as well as an
        // .iso name. Only the start of the list is fixed here; the names below try some of the
        // later patterns.
        EXPECT_TRUE(std::string_view(text).starts_with(
            "('Disk images', [(0, '*.[iI][sS][oO]'), (0, '*.[iI][mM][gG]'), "
            "(0, '*.[iI][mM][gG].[xX][zZ]'), "))
            << text;
        g_free(text);
        for (const char* name : {"stick.img.xz", "WIN11.ISO", "sd.img.zst", "yocto.wic"}) {
            // The flag tells GTK which fields are filled in. Only the display name is, so no such
            // file has to exist.
            GtkFileFilterInfo info{GTK_FILE_FILTER_DISPLAY_NAME, nullptr, nullptr, name, nullptr};
            EXPECT_TRUE(gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &info)) << name;
        }
        GtkFileFilterInfo notes{GTK_FILE_FILTER_DISPLAY_NAME, nullptr, nullptr, "notes.txt",
                                nullptr};
        EXPECT_FALSE(gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &notes));
        g_variant_unref(filter);
        // The list is the caller's to free, but the filters in it still belong to the chooser.
        g_slist_free(filters);
        if (accept) gtk_file_chooser_select_filename(chooser, image.c_str());
        if (accept) {
            // The chooser loads the folder in the background, so the selection takes effect late.
            // Accepting before it shows would answer without the chosen file.
            ASSERT_TRUE(pump_until([&] {
                gchar* name = gtk_file_chooser_get_filename(chooser);
                const bool selected = name && image == name;
                g_free(name);
                return selected;
            }));
        }
        gtk_dialog_response(GTK_DIALOG(chooser),
                            accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        // Results arrive as JSON text, so the path is compared in its quoted form.
        EXPECT_EQ(pick.wait(), accept ? json(image.string()).dump() : "null");
    }
}

// The app opened with an image ("Open with", `vessik IMAGE`): the page starts with it chosen,
// as a full path, as if it had been picked in the open panel.
TEST_F(AppWindow, AnImageTheAppWasOpenedWithIsTheChosenImage) {
    const auto image = env.dir() / "images" / "raspios.img.xz";
    std::filesystem::create_directories(image.parent_path());
    std::ofstream(image) << "x";
    const auto relative = std::filesystem::relative(image);
    const std::string relative_text = relative.string();
    // Shaped like main's arguments, with a closing null that the count of 2 leaves out.
    // relative_text has to outlive the array, which only points into it.
    const char* argv[] = {"vessik", relative_text.c_str(), nullptr};
    const auto argument = app::image_argument(2, argv);
    ASSERT_TRUE(argument);
    EXPECT_EQ(*argument, image);
    // Set before the window opens, because the page takes up the initial image as it starts.
    core.initial_image->set(*argument);

    open();
    EXPECT_TRUE(pump_until([&] {
        return js_json(view(), "return document.querySelector('.file-path').textContent;") ==
               image.string();
    }));
    EXPECT_EQ(js_json(view(), "return document.querySelector('.file-name').textContent;"),
              "raspios.img.xz");
    // The image is still answered after the page has shown it.
    EXPECT_EQ(js(view(), "return await window.vessik.invoke('initial_image');"),
              json(image.string()).dump());
}

TEST_F(AppWindow, NavigationToAnotherOriginIsRefused) {
    open();
    const char* attempts[] = {
        "location.href = 'https://example.org/';",
        "const a = document.createElement('a'); a.href = 'https://example.org/x';"
        "document.body.append(a); a.click();",
    };
    for (const char* attempt : attempts) {
        SCOPED_TRACE(attempt);
        // Made anew for each attempt, so its count starts at 0, and before the script runs, so the
        // decision cannot slip by.
        SignalWatch decisions(WEBKIT_TYPE_WEB_VIEW, "decide-policy");
        // The mark lives in the current document's window. Any newly loaded document would lose
        // it, even one at the same address.
        js(view(), std::string("window.stillHere = true;") + attempt);
        // Without this wait the checks below would pass merely because the navigation had not been
        // considered yet. Draining then gives one that was allowed the chance to show.
        ASSERT_TRUE(pump_until([&] { return decisions.count() > 0; }));
        testing::drain();
        EXPECT_STREQ(webkit_web_view_get_uri(view()), "vessik://localhost/index.html");
        EXPECT_EQ(js(view(), "return window.stillHere === true && location.href;"),
                  "\"vessik://localhost/index.html\"");
    }
}

TEST_F(AppWindow, CloseIsRefusedWhileBusyAndAcceptedAfter) {
    open();
    // delete-event is declared on GtkWidget, so the watch names that type. It counts the request
    // even when a handler refuses it.
    SignalWatch requests(GTK_TYPE_WIDGET, "delete-event");
    // Marks the job busy by hand, without running one. The lock is held only for this statement,
    // so it is free when the window is asked to close.
    core.shared.job->lock()->busy = true;
    gtk_window_close(native_window(shell));
    // gtk_window_close only queues the request. Checking at once would find the window open
    // whether or not the close was refused.
    ASSERT_TRUE(pump_until([&] { return requests.count() == 1; }));
    testing::drain();
    EXPECT_FALSE(shell.closed());
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(native_window(shell))));
    EXPECT_EQ(js_json(view(), "return 1 + 1;"), 2) << "the page must go on after a refused close";

    core.shared.job->lock()->busy = false;
    gtk_window_close(native_window(shell));
    EXPECT_TRUE(pump_until([&] { return shell.closed(); }));
}

// A tool that takes its time holds the command thread, never the window.
TEST_F(AppWindow, WindowStaysResponsiveWhileAToolRuns) {
    const auto gate = env.dir() / "go";
    env.script("diskutil", "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                               "' ]; do sleep 0.02; done\nexec '" VESSIK_FAKES_DIR
                               "/diskutil' \"$@\"\n");
    open();
    // The list still shows its empty entry while the inventory waits on the tool.
    EXPECT_EQ(js_json(view(), "return document.querySelector('select.device-select').value;"), "");
    // The button names the language it would switch to, so "中文" after the click means the page has
    // gone from Chinese to English. The test therefore needs a page that starts in Chinese.
    EXPECT_EQ(js_json(view(),
                      "const b = document.querySelector('button.language'); b.click();"
                      "return b.textContent;"),
              "中文");
    // The script only tests that the file exists, so its content does not matter.
    std::ofstream(gate).put('\n');
    EXPECT_TRUE(devices_shown(2));
}

// The page starts in the system's language: English under an English locale, Chinese under a
// Chinese one (run by ctest under each); the toggle still switches it.
class AppWindowLanguage : public AppWindow {};

TEST_F(AppWindowLanguage, StartsInTheSystemsLanguage) {
    const char* locale = std::getenv("LC_ALL");
    // Without a locale there is no telling which texts to expect, so the test skips itself.
    if (locale == nullptr || *locale == '\0') GTEST_SKIP() << "run with LC_ALL set";
    // The prefix covers every Chinese locale, such as zh_CN.UTF-8 or zh_TW.UTF-8.
    const bool chinese = std::string_view(locale).starts_with("zh");
    open();
    // Reads the page anew at each call, so it serves both before and after the toggle. The last
    // value checks that no vessikLanguage global is left for the page to see.
    const auto texts = [&] {
        return js_json(view(), R"(return [
            document.querySelector("button.language").textContent,
            document.querySelector("button.choose").textContent,
            document.querySelector(".file-path").textContent,
            window.vessik.language, typeof window.vessikLanguage];)");
    };
    if (chinese) {
        EXPECT_EQ(texts(),
                  json({"English", "选择镜像…",
                        "支持 .iso、.img 及 .xz、.gz、.zst、.bz2 等压缩格式", "zh", "undefined"}));
    } else {
        EXPECT_EQ(texts(), json({"中文", "Select image…",
                                 "Supports .iso, .img and compressed (.xz, .gz, .zst, .bz2)", "en",
                                 "undefined"}));
    }
    EXPECT_TRUE(testing::screenshot(view(), chinese ? "language-zh" : "language-en"));
    js(view(), "document.querySelector('button.language').click();");
    // Entry 1 is the choose button, whose label must now be in the other language.
    EXPECT_EQ(texts()[1], chinese ? "Select image…" : "选择镜像…");
}

}  // namespace
}  // namespace vessik::shell
