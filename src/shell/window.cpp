#include <fontconfig/fontconfig.h>
#include <nlohmann/json.hpp>

#include <glib-unix.h>
#include <malloc.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "logging.hpp"
#include "shell/assets.hpp"
#include "shell/bench_marks.hpp"
#include "shell/fonts.hpp"
#include "shell/window.hpp"

namespace korvel::shell {

Shell* g_shell = nullptr;

void on_main(std::function<void()> fn) {
    auto* p = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

namespace {

constexpr const char* kHandlerName = "korvel";
// The page's memory limit, and the shares of it (of the process's own
// memory, its libraries not counted) past which it purges: at rest the page
// holds about 70 MB, under a day's load 100-170 MB.
constexpr guint kPageMemoryLimitMb = 250;
constexpr double kPageConservativeShare = 0.4;
constexpr double kPageStrictShare = 0.6;

// The family fontconfig renders `family` with, when WebKit would take it for
// that name: the same name, one strongly bound to it, or any for a generic
// name. Empty when the system has no such family.
std::string fontconfig_family(const std::string& family) {
    static const std::string generic[] = {"serif", "sans-serif", "monospace", "cursive", "fantasy"};
    FcPattern* pattern = FcPatternCreate();
    std::string found;
    if (!pattern) return found;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcChar8* got = nullptr;
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &got) == FcResultMatch) {
        const char* name = reinterpret_cast<const char*>(got);
        bool accepted = std::any_of(std::begin(generic), std::end(generic),
                                    [&](const std::string& g) { return g.size() == family.size() && g_ascii_strcasecmp(g.c_str(), family.c_str()) == 0; });
        // The requested name and its strong aliases come first in the substituted
        // pattern; weak ones (the default fallbacks) do not count.
        int last_strong = -1;
        FcValue v;
        FcValueBinding binding;
        for (int i = 0; FcPatternGetWithBinding(pattern, FC_FAMILY, i, &v, &binding) == FcResultMatch; ++i)
            if (binding == FcValueBindingStrong) last_strong = i;
        for (int i = 0; !accepted && i <= last_strong; ++i)
            if (FcPatternGetWithBinding(pattern, FC_FAMILY, i, &v, &binding) == FcResultMatch && v.type == FcTypeString &&
                g_ascii_strcasecmp(reinterpret_cast<const char*>(v.u.s), name) == 0)
                accepted = true;
        if (accepted) found = name;
    }
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return found;
}

// The page shell's body font stack, its first entry named for the family the
// stack ends on here (see fonts.hpp); empty when nothing is to be done.
std::string body_font_rules() {
    const EmbeddedAsset* shell_page = embedded_assets().find("/index.html");
    if (!shell_page) return {};
    auto html = brotli_decompress(shell_page->data, shell_page->size);
    if (!html) return {};
    std::vector<std::string> stack = body_font_stack(*html);
    if (stack.empty()) return {};
    return font_alias_rules(stack.front(), first_available_family(stack, fontconfig_family));
}

bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::string(v) != "0";
}

// Clicks on links that open in a new window go to the system's browser.
constexpr const char* kLinkClickScript = R"JS(
(function () {
  if (window.__korvelLinkClicks) return;
  window.__korvelLinkClicks = true;
  var body = document.body;
  if (!body) return;
  body.addEventListener('click', function (e) {
    var t = e.target;
    var a = t && t.closest ? t.closest('a') : null;
    if (!a) return;
    var href = typeof a.href === 'string' ? a.href : '';
    if (href && /^(https?:\/\/|mailto:|tel:)/.test(href) && a.target === '_blank') {
      e.preventDefault();
      window.webkit.messageHandlers.korvel.postMessage(
        JSON.stringify({ cmd: 'plugin:shell|open', args: { path: href } }));
    }
  });
})();
)JS";

// A loopback origin the window tests' pages may connect to, else empty; set once before the window exists.
std::string g_test_connect_origin;

// Runs `body` in the page with `json` (a JSON text) bound to the name json.
// The body is the same text each time, so the page compiles it once; a
// script with the data written into it was a new script for every event
// batch, each compiled and kept by the page's code cache.
void call_in_page(WebKitWebView* view, const std::string& body, const std::string& json) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "json", g_variant_new_string(json.c_str()));
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()),
                                                   g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}


// The page's process gives memory back on its own only under the system's
// memory pressure, which a desktop with free memory never has: over a day
// its garbage and caches stayed. Past a footprint above the page's own at
// rest it purges its caches (conservative), and harder past one above a
// busy day's (strict); it is looked at every 30 s. The page never navigates, so the
// smallest cache model serves it: no page cache, no dead resources kept.
WebKitWebContext* make_web_context() {
    WebKitMemoryPressureSettings* mp = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(mp, kPageMemoryLimitMb);
    // Strict first: each share must stay on its side of the other.
    webkit_memory_pressure_settings_set_strict_threshold(mp, kPageStrictShare);
    webkit_memory_pressure_settings_set_conservative_threshold(mp, kPageConservativeShare);
    webkit_memory_pressure_settings_set_poll_interval(mp, 30.0);
    auto* ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", mp, nullptr));
    webkit_memory_pressure_settings_free(mp);
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return ctx;
}

}  // namespace

Status ShellEmitter::emit(const std::string& event, const ojson& payload) {
    bool first = false;
    {
        std::lock_guard lock(mu_);
        if (pending_.size() >= kMaxPending) {
            if (dropped_++ == 0)
                logging::app_log(logging::Level::Warn, kTarget, "Too many events waiting for the page; dropping " + event);
            return {};
        }
        first = pending_.empty();
        pending_.emplace_back(event, payload);
    }
    if (!first) return {};
    // Callers run on any thread; the web view is touched on the main one,
    // which takes every event that came meanwhile in one go.
    on_main([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        EventBatch events;
        {
            std::lock_guard lock(self->mu_);
            events.swap(self->pending_);
            self->dropped_ = 0;
        }
        if (g_shell) g_shell->deliver(events);
    });
    return {};
}

void Shell::deliver(const EventBatch& events) {
    if (!view_) return;
    // Most events in one script, so a burst's script stays small.
    constexpr std::size_t kPerScript = 1024;
    std::string list;
    std::size_t n = 0;
    auto flush = [&] {
        if (n == 0) return;
        list = "[" + list + "]";
        call_in_page(view_,
                     "var d=window.__korvelDeliver;if(!d)return;var b=JSON.parse(json);"
                     "for(var i=0;i<b.length;i++)d(b[i][0],b[i][1]);",
                     list);
        list.clear();
        n = 0;
    };
    for (const auto& [event, payload] : events) {
        bool wanted = false;
        for (const auto& [_, e] : listeners_)
            if (e == event) wanted = true;
        if (!wanted) continue;
        if (n > 0) list += ',';
        list += "[" + dump_compact(ojson(event)) + "," + dump_compact(payload) + "]";
        if (++n == kPerScript) flush();
    }
    flush();
}

void Shell::deliver_channel(std::int64_t channel, const ojson& message) {
    if (!view_) return;
    call_in_page(view_, "if(window.__korvelChannel)window.__korvelChannel(" + std::to_string(channel) + ",JSON.parse(json));",
                 dump_compact(message));
}

void Shell::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        pending->answer(err("Invalid message: expected a JSON text"));
        return;
    }
    gchar* raw = jsc_value_to_string(value);
    auto parsed = parse_json_strict(raw);
    g_free(raw);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
        pending->answer(err("Invalid message: expected {\"cmd\": ..., \"args\": {...}}"));
        return;
    }
    std::string name = (*parsed)["cmd"].get<std::string>();
    ojson args = ojson::object();
    if (auto a = parsed->find("args"); a != parsed->end() && !a->is_null()) {
        if (!a->is_object()) {
            pending->answer(err("Invalid message: \"args\" must be an object"));
            return;
        }
        args = *a;
    }

    const char* uri = webkit_web_view_get_uri(view_);
    Caller caller{"main", "main", uri && is_app_url(uri), uri ? uri : ""};
    if (name.rfind("plugin:", 0) == 0) {
        auto admitted = check_invocation(o_.context.permissions, name, caller);
        if (!admitted) {
            pending->answer(err(admitted.error()));
            return;
        }
        run_service(name, args, pending, admitted->command_scope);
        return;
    }
    // The program's own commands are taken only from the app's own pages.
    if (!caller.local) {
        pending->answer(err("Command " + name + " not allowed by ACL"));
        return;
    }
    bool known = app_ && app_->dispatcher->dispatch(name, std::move(args), [pending](Result<ojson> r) {
        auto held = std::make_shared<Result<ojson>>(std::move(r));
        on_main([pending, held = std::move(held)]() mutable {
            pending->answer(*held);
            // After a large answer (a transcript) the reads and copies that
            // made it leave freed memory in the threads' arenas, which the
            // allocator keeps: given back to the system here.
            const bool large = *held && (*held)->is_string() && (*held)->get_ref<const std::string&>().size() >= (1u << 20);
            held.reset();
            if (large) malloc_trim(0);
        });
    });
    if (!known) pending->answer(err(commands::not_found_text(name)));
}


bool Shell::handle_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    std::string target = uri ? uri : "";
    if (is_app_url(target)) {
        webkit_policy_decision_use(decision);
        return true;
    }
    // The main frame never leaves the app's origin; a link the open rule
    // accepts goes to the system's browser instead.
    if (webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(nav) && open_rule_accepts(target)) {
        const char* argv[] = {"xdg-open", target.c_str(), nullptr};
        g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr, nullptr, nullptr,
                      nullptr);
    } else {
        logging::app_log(logging::Level::Warn, kTarget, "Refused navigation to " + target);
    }
    webkit_policy_decision_ignore(decision);
    return true;
}

void Shell::serve(WebKitURISchemeRequest* request) {
    const char* p = webkit_uri_scheme_request_get_path(request);
    std::string path = p ? p : "";
    // Decompressing the script bundle takes milliseconds: off the main loop,
    // the answer is finished on it.
    g_object_ref(request);
    const AssetTable* assets = o_.context.assets;
    auto spawned = service_tasks_.spawn([request, assets, path] {
        auto asset = std::make_shared<Result<ServedAsset>>(lookup_asset(*assets, path));
        on_main([request, asset] {
            finish_request(request, std::move(*asset));
            g_object_unref(request);
        });
    });
    if (!spawned) {
        finish_request(request, lookup_asset(*assets, path));
        g_object_unref(request);
    }
}

void Shell::finish_request(WebKitURISchemeRequest* request, Result<ServedAsset> asset) {
    if (!asset) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    const std::string policy =
        asset->mime == "text/html" ? content_security_policy(asset->body, g_test_connect_origin) : std::string();
    std::string* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer b) { delete static_cast<std::string*>(b); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(resp, asset->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
    soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void Shell::create_window() {
    const WindowConfig& wc = o_.context.config.windows.at(0);
    web_ctx_ = make_web_context();
    webkit_web_context_register_uri_scheme(
        web_ctx_, kAppScheme,
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Shell*>(self)->serve(r); }, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_ctx_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAppScheme);

    bool automation = env_on("KORVEL_AUTOMATION");
    if (automation) {
        // The window tests point the AI clients at a fake service on loopback.
        g_test_connect_origin = loopback_test_origin(std::getenv("KORVEL_TEST_AI_ORIGIN"));
        webkit_web_context_set_automation_allowed(web_ctx_, TRUE);
        g_signal_connect(web_ctx_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             auto* s = static_cast<Shell*>(self);
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, s->o_.context.package.name.c_str());
                             const SemVer& v = s->o_.context.package.version;
                             webkit_application_info_set_version(info, v.major, v.minor, v.patch);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer me) {
                                                  return static_cast<Shell*>(me)->view_;
                                              }),
                                              s);
                         }),
                         this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::korvel", G_CALLBACK(on_message), this);
    enable_bench_marks(ucm);
    WebKitUserScript* link_script =
        webkit_user_script_new(kLinkClickScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, link_script);
    webkit_user_script_unref(link_script);
    const std::string origins = connect_origins_script(g_test_connect_origin);
    WebKitUserScript* origins_script = webkit_user_script_new(origins.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, origins_script);
    webkit_user_script_unref(origins_script);
    if (std::string fonts = body_font_rules(); !fonts.empty()) {
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(fonts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                  WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(ucm, sheet);
        webkit_user_style_sheet_unref(sheet);
    }

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx_, "user-content-manager", ucm,
                                         "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    if (env_on("KORVEL_WEB_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                    gpointer self) -> gboolean {
                         return static_cast<Shell*>(self)->handle_policy(d, t) ? TRUE : FALSE;
                     }),
                     this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) {
                         return static_cast<GtkWidget*>(nullptr);
                     }),
                     nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                         // A new document has none of the old page's listeners.
                         // nor its requests.
                         if (ev != WEBKIT_LOAD_COMMITTED) return;
                         auto* s = static_cast<Shell*>(self);
                         s->listeners_.clear();
                         if (s->o_.http) s->o_.http->cancel_all();
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                         logging::app_log(logging::Level::Error, kTarget,
                                          "Web process terminated (reason " + std::to_string(int(reason)) + ")");
                     }),
                     nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, wc.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), int(wc.width), int(wc.height));
    if (wc.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window_), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), wc.decorations);
    auto& icon = o_.context.window_icon;
    if (icon.size() == 32 * 32 * 4) {
        GBytes* b = g_bytes_new(icon.data(), icon.size());
        GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
        gtk_window_set_icon(GTK_WINDOW(window_), pb);
        g_object_unref(pb);
        g_bytes_unref(b);
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    // The page (or its driver) closing the window ends the program as the
    // window manager's close does.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         auto* s = static_cast<Shell*>(self);
                         if (s->window_) gtk_widget_destroy(s->window_);
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    if (o_.raise_fd >= 0)
        g_unix_fd_add(o_.raise_fd, G_IO_IN, +[](gint fd, GIOCondition, gpointer self) -> gboolean {
            char buf[64];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
            auto* s = static_cast<Shell*>(self);
            if (s->window_) gtk_window_present(GTK_WINDOW(s->window_));
            return G_SOURCE_CONTINUE;
        }, this);

    // "index.html" is the page shell at the origin's root.
    std::string start = std::string(kAppOrigin) + "/" + (wc.url == "index.html" ? "" : wc.url);
    webkit_web_view_load_uri(view_, start.c_str());
}

int Shell::run() {
    for (const auto& s : o_.services) {
        if (!s.start) continue;
        if (auto st = s.start(); !st) {
            std::cerr << "error while running the application: the " << s.id
                      << " service failed to start: " << st.error() << "\n";
            return 1;
        }
    }
    create_window();
    auto app = o_.setup ? o_.setup(emitter_) : Result<std::unique_ptr<Application>>(err("No setup hook"));
    if (!app) {
        std::cerr << "Failed to setup app: " << app.error() << "\n";
        return 1;
    }
    app_ = std::move(app).value();
    // A day's bursts (transcripts read, answers copied to the page) leave
    // free pages inside every arena and at the main heap's top, which the
    // allocator keeps; given back once a minute. The threads' arena tops are
    // the trim threshold's to shed. A trim with nothing to give takes well
    // under a millisecond.
    const guint trim = g_timeout_add_seconds(60, +[](gpointer) -> gboolean {
        malloc_trim(0);
        return G_SOURCE_CONTINUE;
    }, nullptr);
    // A session's end (SIGTERM, SIGHUP) or ^C takes the same way out as a
    // closed window: the store is closed, its log emptied and removed.
    std::vector<guint> signal_sources;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        signal_sources.push_back(g_unix_signal_add(sig, +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr));
    gtk_main();
    for (guint id : signal_sources) g_source_remove(id);
    g_source_remove(trim);
    app_->shutdown();
    // A download or fetch under way must not hold up the exit.
    if (o_.updater) o_.updater->cancel();
    if (o_.http) o_.http->cancel_all();
    fetch_tasks_.shutdown();
    service_tasks_.shutdown();
    // The page's last statements are done. The store closed at shutdown;
    // the page's connection closing now is the file's last, which empties
    // the log into the file and removes it.
    if (o_.sql) (void)o_.sql->close(std::nullopt);
    logging::flush_app_log();
    return 0;
}

int run_shell(ShellOptions options) {
    gtk_init(nullptr, nullptr);
    static Shell shell(std::move(options));
    g_shell = &shell;
    return shell.run();
}

}  // namespace korvel::shell
