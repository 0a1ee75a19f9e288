// The built-in services behind the page's "plugin:..." commands: events,
// the SQL store, HTTP fetch, opening links, the file dialog, app facts, the
// updater and the restart.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "logging.hpp"
#include "shell/window.hpp"

namespace korvel::shell {

// Picks the service by the command's full name. Quick commands are answered before this returns;
// those that may wait on disk or network are handed to a task, whose result goes back through
// on_main. Each branch has to see that `reply` gets an answer, on its refusals too.
void Shell::run_service(const std::string& name, const ojson& args, const ReplyPtr& reply,
                        const ScopeLists& scope) {
    // A missing key and a value that is not text both give nullopt, so callers report them with
    // one message.
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (name == "plugin:event|listen") {
        auto event = text_arg("event");
        auto h = args.find("handler");
        if (!event || event->empty() || h == args.end() || !h->is_number_integer()) {
            reply->answer(err("invalid args for command listen: expected `event` (text) and `handler` (integer)"));
            return;
        }
        std::int64_t id = h->get<std::int64_t>();
        // The handler's number doubles as the event id that unlisten takes. Listening again with
        // the same handler replaces its event.
        listeners_[id] = *event;
        reply->answer(ojson(id));
    } else if (name == "plugin:event|unlisten") {
        auto e = args.find("eventId");
        if (e == args.end() || !e->is_number_integer()) {
            reply->answer(err("invalid args for command unlisten: expected `eventId` (integer)"));
            return;
        }
        // Removing an id that is not registered changes nothing and is still answered with null.
        listeners_.erase(e->get<std::int64_t>());
        reply->answer(ojson(nullptr));
    } else if (name == "plugin:sql|load") {
        auto db = text_arg("db");
        if (!db) {
            reply->answer(err("invalid args for command load: expected `db` (text)"));
            return;
        }
        // Opening may touch the disk: off the main loop.
        auto sql = o_.sql;
        // The task captures copies, since `args` and `reply` are references that belong to the
        // caller and the task may outlive this call.
        auto spawned = service_tasks_.spawn([sql, db = *db, reply] {
            auto r = sql->load(db);
            Result<ojson> out = r ? Result<ojson>(ojson(*r)) : Result<ojson>(err(r.error()));
            on_main([reply, out = std::move(out)] { reply->answer(out); });
        });
        // A task that did not start will not answer, so the refusal is sent from here.
        if (!spawned) reply->answer(std::move(spawned).take_error());
    } else if (name == "plugin:sql|select" || name == "plugin:sql|execute" || name == "plugin:sql|close") {
        run_sql(name, args, reply);
    } else if (name.rfind("plugin:http|", 0) == 0) {
        run_http(name, args, reply, scope);
    } else if (name == "plugin:shell|open") {
        auto path = text_arg("path");
        if (!path) {
            reply->answer(err("invalid args for command open: expected `path` (text)"));
            return;
        }
        if (auto w = args.find("with"); w != args.end() && !w->is_null()) {
            reply->answer(err("Opening with a named program is not allowed"));
            return;
        }
        // Tested before anything is started; the refusal repeats the path so the page can show it.
        if (!open_rule_accepts(*path)) {
            reply->answer(err("Not allowed to open path " + *path));
            return;
        }
        // An argument list, not a shell command line: spaces and quotes in the path reach xdg-open
        // as part of one argument.
        const char* argv[] = {"xdg-open", path->c_str(), nullptr};
        GError* e = nullptr;
        // Does not wait for the program. Success means xdg-open was started; a failure inside it
        // later is not reported to the page.
        if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                           GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr, nullptr, nullptr,
                           &e)) {
            std::string msg = e ? e->message : "unknown error";
            g_clear_error(&e);
            reply->answer(err("Failed to open " + *path + ": " + msg));
            return;
        }
        reply->answer(ojson(nullptr));
    } else if (name == "plugin:dialog|open") {
        open_dialog(args, reply);
    } else if (name == "plugin:app|version") {
        reply->answer(ojson(o_.context.package.version_text));
    } else if (name == "plugin:app|name") {
        reply->answer(ojson(o_.context.package.name));
    } else if (name == "plugin:app|identifier") {
        reply->answer(ojson(o_.context.config.identifier));
    } else if (name == "plugin:updater|check" || name == "plugin:updater|download_and_install") {
        run_updater(name, args, reply);
    } else if (name == "plugin:process|restart") {
        // Returns just when the restart failed, as a successful execv replaces the process. That
        // is why an error is the one answer that follows.
        restart();
        reply->answer(err("Failed to restart the program"));
    } else {
        reply->answer(err(commands::not_found_text(name)));
    }
}

// Checks the arguments on the calling thread and packs the work into `job`, so a malformed call is
// refused without starting a task.
void Shell::run_sql(const std::string& name, const ojson& args, const ReplyPtr& reply) {
    // "plugin:sql|select" becomes "select".
    const std::string command = name.substr(name.find('|') + 1);
    // Answers and returns nothing, so `return invalid(...)` both replies and leaves the function.
    auto invalid = [&](const char* what) {
        reply->answer(err("invalid args for command " + command + ": " + what));
    };
    std::optional<std::string> db;
    // Null counts as absent. close passes an absent name on to the SQL service, while select and
    // execute refuse it below.
    if (auto d = args.find("db"); d != args.end() && !d->is_null()) {
        if (!d->is_string()) return invalid("`db` must be text");
        db = d->get<std::string>();
    }
    std::function<Result<ojson>()> job;
    auto sql = o_.sql;
    if (command == "close") {
        job = [sql, db]() -> Result<ojson> {
            if (auto s = sql->close(db); !s) return std::move(s).take_error();
            return ojson(true);
        };
    } else {
        if (!db) return invalid("expected `db` (text), `query` (text) and `values` (list)");
        auto q = args.find("query");
        if (q == args.end() || !q->is_string()) return invalid("expected `query` (text)");
        std::vector<ojson> values;
        // A statement without `values` runs with an empty list.
        if (auto v = args.find("values"); v != args.end() && !v->is_null()) {
            if (!v->is_array()) return invalid("`values` must be a list");
            values.assign(v->begin(), v->end());
        }
        bool select = command == "select";
        // mutable lets the job move `values` into the call instead of copying them; the job is run
        // once, so nothing needs them afterwards.
        job = [sql, db = *db, query = q->get<std::string>(), values = std::move(values), select]() mutable {
            return select ? sql->select(db, query, std::move(values)) : sql->execute(db, query, std::move(values));
        };
    }
    // A statement may take its whole time bound: off the main loop.
    auto spawned = service_tasks_.spawn([job = std::move(job), reply] {
        auto r = job();
        // The reply is answered on the main loop, not on the task's thread.
        on_main([reply, r = std::move(r)] { reply->answer(r); });
    });
    if (!spawned) reply->answer(std::move(spawned).take_error());
}

// Splits the commands by whether they can wait: fetch and fetch_cancel are answered directly,
// fetch_send and fetch_read_body go to fetch_tasks_. SQL and updater work uses service_tasks_
// instead.
void Shell::run_http(const std::string& name, const ojson& args, const ReplyPtr& reply, const ScopeLists& scope) {
    auto http = o_.http;
    if (!http) {
        reply->answer(err("The HTTP service is not available"));
        return;
    }
    if (name == "plugin:http|fetch") {
        reply->answer(http->fetch(args, scope));
    } else if (name == "plugin:http|fetch_cancel") {
        // Runs here rather than as a task, so it need not wait for a task to start before it can
        // stop a send under way.
        reply->answer(http->cancel(args));
    } else if (name == "plugin:http|fetch_send" || name == "plugin:http|fetch_read_body") {
        // The exchange waits on the network, and a body is up to 16 MiB to encode.
        bool send = name == "plugin:http|fetch_send";
        auto spawned = fetch_tasks_.spawn([http, args, reply, send] {
            auto r = send ? http->send(args) : http->read_body(args);
            on_main([reply, r = std::move(r)] { reply->answer(r); });
        });
        if (!spawned) reply->answer(std::move(spawned).take_error());
    } else {
        reply->answer(err(commands::not_found_text(name)));
    }
}

// Both commands run as tasks and answer when their work has ended; download_and_install also
// reports progress through a channel while it runs.
void Shell::run_updater(const std::string& name, const ojson& args, const ReplyPtr& reply) {
    auto up = o_.updater;
    if (!up) {
        // The stored text says why the updater could not be created, if a reason is known.
        reply->answer(err(o_.updater_error.empty() ? "The updater is not available" : o_.updater_error));
        return;
    }
    // Both block on the network: off the main loop.
    std::function<void()> job;
    if (name == "plugin:updater|check") {
        job = [up, reply] {
            auto r = up->check_json();
            on_main([reply, r = std::move(r)] { reply->answer(r); });
        };
    } else {
        auto rid = args.find("rid");
        auto channel = args.find("onEvent");
        // The upper bound protects the conversion to 32 bits below: 4294967296 would otherwise
        // turn into 0 and name a different id.
        if (rid == args.end() || !rid->is_number_unsigned() || rid->get<std::uint64_t>() > UINT32_MAX ||
            channel == args.end() || !channel->is_number_integer()) {
            reply->answer(err("invalid args for command download_and_install: expected `rid` (integer) and "
                              "`onEvent` (channel id)"));
            return;
        }
        auto id = rid->get<std::uint32_t>();
        auto ch = channel->get<std::int64_t>();
        job = [up, reply, id, ch] {
            auto st = up->download_and_install(id, [ch](const updater::DownloadEvent& e) {
                // The event is turned into JSON on the task's thread, so the main loop receives a
                // finished value and no reference to `e`.
                on_main([ch, msg = updater::to_json(e)] {
                    // Tested when the message is delivered, as the shell may be gone by the time
                    // the main loop gets to it.
                    if (g_shell) g_shell->deliver_channel(ch, msg);
                });
            });
            Result<ojson> r = st ? Result<ojson>(ojson(nullptr)) : Result<ojson>(std::move(st).take_error());
            on_main([reply, r = std::move(r)] { reply->answer(r); });
        };
    }
    auto spawned = service_tasks_.spawn(std::move(job));
    // The job holds its own copy of `reply`, so this one can still be used although the job was
    // moved away.
    if (!spawned) reply->answer(std::move(spawned).take_error());
}

// Shows the dialog and returns at once; the page's answer comes from the "response" handler when
// the user is done. A cancelled dialog answers null rather than an error.
void Shell::open_dialog(const ojson& args, const ReplyPtr& reply) {
    // The options may come nested under "options" or directly in `args`. contains() goes first
    // because reading a missing key of a const JSON object is undefined.
    const ojson& opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    auto flag = [&](const char* k) { return opts.contains(k) && opts[k].is_boolean() && opts[k].get<bool>(); };
    bool directory = flag("directory");
    bool multiple = flag("multiple");
    std::string title = opts.contains("title") && opts["title"].is_string() ? opts["title"].get<std::string>()
                                                                              : (directory ? "Select Folder" : "Open");
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window_),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Select", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (opts.contains("defaultPath") && opts["defaultPath"].is_string()) {
        std::string dp = opts["defaultPath"].get<std::string>();
        // An existing folder is opened as the starting place; other non-empty text is taken as a
        // file to select.
        if (std::filesystem::is_directory(dp))
            gtk_file_chooser_set_current_folder(chooser, dp.c_str());
        else if (!dp.empty())
            gtk_file_chooser_set_filename(chooser, dp.c_str());
    }
    struct Ctx {
        ReplyPtr reply;
        bool multiple;
    };
    // On the heap because the handler runs after this function has returned; the handler's
    // unique_ptr frees it.
    auto* c = new Ctx{reply, multiple};
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
                         ojson out = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             ojson list = ojson::array();
                             for (GSList* f = files; f; f = f->next) {
                                 list.push_back(static_cast<char*>(f->data));
                                 // GTK hands over both the list and its strings. The JSON list has
                                 // copied the text by now, so each string can be freed, and the
                                 // list nodes follow after the loop.
                                 g_free(f->data);
                             }
                             g_slist_free(files);
                             // With `multiple` the page gets a list even for one file; otherwise
                             // it gets the first path as plain text.
                             if (ctx->multiple)
                                 out = list;
                             else if (!list.empty())
                                 out = list[0];
                         }
                         ctx->reply->answer(out);
                         // Drops the reference taken when the dialog was created; a native dialog
                         // is not a widget that its parent window would destroy.
                         g_object_unref(d);
                     }),
                     c);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

// Replaces this process with a fresh start of the program, using the same arguments. It returns if
// the path cannot be read or execv fails, and the program then goes on running.
void Shell::restart() {
    logging::app_log(logging::Level::Info, kTarget, "Restarting");
    // execv discards the process's memory, so log lines still buffered there would be lost.
    logging::flush_app_log();
    // After an update the running image is the replaced file: start the
    // installed program instead.
    std::string exe;
    if (auto installed = o_.updater ? o_.updater->installed_program() : std::nullopt) {
        exe = installed->string();
    } else {
        char self[PATH_MAX];
        // readlink does not end its result with a NUL, so one byte is kept back for the terminator
        // set below.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return;
        self[n] = '\0';
        exe = self;
    }
    // The new image must not inherit the database, watches or sockets.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(e.path().filename().c_str());
        // Marked to close on exec instead of being closed now: if execv fails, the running program
        // still has its files and sockets. Descriptors 0 to 2 stay open for the new image.
        if (fd > 2) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    std::vector<char*> argv;
    // The pointers refer to the strings in o_.argv, which must stay unchanged until execv; the
    // list has to end with a null pointer.
    for (auto& a : o_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    logging::app_log(logging::Level::Error, kTarget, std::string("Failed to restart: ") + std::strerror(errno));
}

}  // namespace korvel::shell
