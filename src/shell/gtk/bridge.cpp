// The invoke bridge. A message {name, args} arrives on the main thread with a reply handle; the
// strings go to core::invoke on the command thread; its answer comes back to the main thread
// through an idle callback, because WebKit and JavaScriptCore objects may only be touched there. A
// request that is dropped without an answer (the command thread stopping) is still answered, so no
// page promise waits for ever.
#include <mutex>
#include <string>

#include "core/english_texts.hpp"
#include "core/invoke.hpp"
#include "shell/asset_table.hpp"
#include "shell/gtk/shell_parts.hpp"

namespace vessik::shell {
namespace {

constexpr const char* handler_name = "vessik";

// The reply handle and the page's script context. Created, used and released on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
};

struct Delivery {
    std::unique_ptr<PendingReply> pending;
    Result<std::string> answer;
};

gboolean deliver(gpointer data) {
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
    WebKitScriptMessageReply* reply = delivery->pending->reply;
    if (!delivery->answer) {
        webkit_script_message_reply_return_error_message(reply, delivery->answer.error().c_str());
        return G_SOURCE_REMOVE;
    }
    // The JSON text itself: the bridge script parses it, as it does on every toolkit.
    GBytes* bytes = g_bytes_new(delivery->answer->data(), delivery->answer->size());
    JSCValue* value = jsc_value_new_string_from_bytes(delivery->pending->context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return G_SOURCE_REMOVE;
}

// Answers a request exactly once, from any thread.
class ReplySlot {
  public:
    explicit ReplySlot(std::unique_ptr<PendingReply> pending) : pending_(std::move(pending)) {}
    ~ReplySlot() { answer(fail("the request was dropped before it ran")); }
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;

    void answer(Result<std::string> result) {
        std::unique_ptr<PendingReply> pending;
        {
            std::lock_guard lock(mutex_);
            pending = std::move(pending_);
        }
        if (!pending) return;
        g_idle_add(
            deliver,
            std::make_unique<Delivery>(Delivery{std::move(pending), std::move(result)}).release());
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<PendingReply> pending_;
};

// The name and the argument text of a message, or the shell's refusal.
struct Request {
    std::string name;
    std::string args;
};

// A script string as UTF-8 with its exact length: a NUL byte inside stays part of the text.
std::string exact_text(JSCValue* value) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data ? data : "", size);
    g_bytes_unref(bytes);
    return text;
}

Result<Request> read_message(JSCValue* message) {
    if (!jsc_value_is_object(message)) return fail("invalid request: not an object");
    JSCValue* name = jsc_value_object_get_property(message, "name");
    JSCValue* args = jsc_value_object_get_property(message, "args");
    Result<Request> request = fail("invalid request: name and args must be texts");
    if (jsc_value_is_string(name) && jsc_value_is_string(args))
        request = Request{exact_text(name), exact_text(args)};
    g_object_unref(name);
    g_object_unref(args);
    return request;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto& parts = *static_cast<Shell::Parts*>(data);
    auto slot = std::make_shared<ReplySlot>(
        std::make_unique<PendingReply>(reply, jsc_value_get_context(message)));
    auto request = read_message(message);
    if (!request) {
        slot->answer(fail(request.error()));
        return TRUE;
    }
    if (!parts.commands || !parts.core) {
        slot->answer(fail("the shell is not running"));
        return TRUE;
    }
    parts.commands->post([&parts, slot, request = std::move(*request)] {
        core::invoke(*parts.core, request.name, request.args,
                     [slot](Result<std::string> answer) { slot->answer(std::move(answer)); });
    });
    return TRUE;
}

}  // namespace

void install_bridge(WebKitUserContentManager* manager, Shell::Parts& parts) {
    g_signal_connect(manager, "script-message-with-reply-received::vessik", G_CALLBACK(on_message),
                     &parts);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name,
                                                                           nullptr);
    // The page starts in the system's language: Chinese under a Chinese locale, else English.
    WebKitUserScript* language = webkit_user_script_new(
        language_script(core::chinese_locale()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, language);
    webkit_user_script_unref(language);
    const std::string source(bridge_script());
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

}  // namespace vessik::shell
