#pragma once
// The desktop window's parts shared by window.cpp (the window, the bridge,
// the app's URI scheme) and services.cpp (the built-in services the page
// calls as "plugin:..." commands). GTK's main thread only, except where said.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime.hpp"
#include "shell/shell.hpp"
#include "util/utf8.hpp"

namespace korvel::shell {

inline constexpr const char* kTarget = "korvel_desktop";

// Runs `fn` on the main loop; callable from any thread.
void on_main(std::function<void()> fn);

// The page's promise for one message; answered once, on the main thread.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
        : reply_(webkit_script_message_reply_ref(reply)),
          ctx_(JSC_CONTEXT(g_object_ref(ctx))),
          owner_(std::this_thread::get_id()) {}
    ~PendingReply() {
        // The last holder may be a worker (its callback copy can outlive the
        // main loop's); JavaScriptCore objects are released on the main thread
        // only, else its heap is corrupted.
        if (std::this_thread::get_id() == owner_) {
            release(reply_, ctx_);
            return;
        }
        auto* held = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply_, ctx_);
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer d) -> gboolean {
                auto* p = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(d);
                release(p->first, p->second);
                delete p;
                return G_SOURCE_REMOVE;
            },
            held, nullptr);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const Result<ojson>& r) {
        // A text answer (a transcript can be tens of megabytes) goes as an
        // object holding the string itself: escaping it into JSON here and
        // parsing it again in the page took most of the time of the reply.
        if (r && r->is_string() && is_valid_utf8(r->get_ref<const std::string&>())) {
            const std::string& text = r->get_ref<const std::string&>();
            GBytes* bytes = g_bytes_new_static(text.data(), text.size());
            JSCValue* value = jsc_value_new_string_from_bytes(ctx_, bytes);
            g_bytes_unref(bytes);
            JSCValue* ok = jsc_value_new_boolean(ctx_, TRUE);
            JSCValue* env = jsc_value_new_object(ctx_, nullptr, nullptr);
            jsc_value_object_set_property(env, "ok", ok);
            jsc_value_object_set_property(env, "value", value);
            webkit_script_message_reply_return_value(reply_, env);
            g_object_unref(env);
            g_object_unref(ok);
            g_object_unref(value);
            return;
        }
        ojson env = ojson::object();
        if (r) {
            env["ok"] = true;
            env["value"] = *r;
        } else {
            env["ok"] = false;
            env["error"] = r.error();
        }
        std::string text = dump_compact(env);
        JSCValue* v = jsc_value_new_string(ctx_, text.c_str());
        webkit_script_message_reply_return_value(reply_, v);
        g_object_unref(v);
    }

private:
    static void release(WebKitScriptMessageReply* reply, JSCContext* ctx) {
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* ctx_;
    std::thread::id owner_;
};

using ReplyPtr = std::shared_ptr<PendingReply>;

using EventBatch = std::vector<std::pair<std::string, ojson>>;

// Events are handed to the page in batches: a history scan emits thousands
// at once, and one script per event would hold the page for each.
class ShellEmitter final : public EventEmitter, public std::enable_shared_from_this<ShellEmitter> {
public:
    Status emit(const std::string& event, const ojson& payload) override;

private:
    // Past this many waiting, an event is dropped (and logged) rather than held.
    static constexpr std::size_t kMaxPending = 1u << 16;
    std::mutex mu_;
    EventBatch pending_;
    std::size_t dropped_ = 0;
};

class Shell {
public:
    explicit Shell(ShellOptions opts) : o_(std::move(opts)) {}

    int run();
    void deliver(const EventBatch& events);
    void deliver_channel(std::int64_t channel, const ojson& message);

private:
    void create_window();
    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    // services.cpp
    void run_service(const std::string& name, const ojson& args, const ReplyPtr& reply, const ScopeLists& scope);
    void run_http(const std::string& name, const ojson& args, const ReplyPtr& reply, const ScopeLists& scope);
    void run_sql(const std::string& name, const ojson& args, const ReplyPtr& reply);
    void open_dialog(const ojson& args, const ReplyPtr& reply);
    void run_updater(const std::string& name, const ojson& args, const ReplyPtr& reply);
    void restart();

    bool handle_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void serve(WebKitURISchemeRequest* request);
    static void finish_request(WebKitURISchemeRequest* request, Result<ServedAsset> asset);

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        static_cast<Shell*>(self)->handle_message(value, reply);
        return TRUE;
    }

    ShellOptions o_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* web_ctx_ = nullptr;
    std::shared_ptr<ShellEmitter> emitter_ = std::make_shared<ShellEmitter>();
    std::unique_ptr<Application> app_;
    // Service calls that touch the disk run here, off the main loop.
    Runtime service_tasks_{Runtime::Limits{4, 256}};
    // The page's fetches wait on the network for up to their timeout; on
    // their own threads, so they never hold up the assets.
    Runtime fetch_tasks_{Runtime::Limits{4, 32}};
    std::map<std::int64_t, std::string> listeners_;  // registration id -> event
};

// The one window of the process, set before its loop runs.
extern Shell* g_shell;

}  // namespace korvel::shell
