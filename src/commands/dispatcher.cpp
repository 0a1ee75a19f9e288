/*
 * Finds a command by name, checks its arguments against the table and runs its body. dispatch does
 * the lookup on the caller's thread and leaves the rest to a task, which calls run and passes the
 * result to the reply; run can also be called directly. The table is built once and not changed
 * afterwards, so tasks can hold plain pointers to its entries.
 */
#include "commands/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include "commands/auth_commands.hpp"
#include "commands/config_commands.hpp"
#include "commands/history_commands.hpp"
#include "commands/log_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/store_commands.hpp"
#include "commands/upload_commands.hpp"
#include "commands/watcher_commands.hpp"
#include "recording_pause.hpp"
#include "runtime.hpp"

#include <algorithm>

namespace korvel::commands {

using enum ArgType;

// Built on the first call, which C++ makes safe when several threads arrive together. Each row
// gives the name, the arguments in the order they are checked, and the body. Keys and types must
// match what the body asks of Args, whose getters rely on check_arg having passed.
const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = [] {
        std::vector<CommandEntry> t = {
        {"load_config_command", {}, load_config_command},
        {"save_config_command", {{"config", KorvelConfigRecord}}, save_config_command},
        {"clear_config_command", {}, clear_config_command_body},
        {"login_command", {{"serverUrl", String}}, login_command},
        {"cancel_login_command", {}, cancel_login_command},
        {"logout_command", {}, logout_command},
        {"load_provider_config_command", {{"providerId", String}}, load_provider_config_command},
        {"save_provider_config_command", {{"providerId", String}, {"config", ProviderConfigRecord}},
         save_provider_config_command},
        {"delete_provider_config_command", {{"providerId", String}}, delete_provider_config_command},
        {"load_setup_instructions_command", {{"fileName", String}}, load_setup_instructions_command},
        {"scan_projects_command", {{"providerId", String}, {"directory", String}}, scan_projects_command},
        {"check_directory_exists", {{"path", String}}, check_directory_exists},
        {"load_ai_keys_command", {}, load_ai_keys_command},
        {"save_ai_keys_command", {{"keys", AnyOrNull}}, save_ai_keys_command},
        {"add_activity_log_command", {{"entry", ActivityLogEntryRecord}}, add_activity_log_command},
        {"get_activity_logs_command", {{"limit", OptUnsigned}}, get_activity_logs_command},
        {"get_upload_queue_status", {}, get_upload_queue_status},
        {"retry_failed_uploads", {}, retry_failed_uploads},
        {"clear_failed_uploads", {}, clear_failed_uploads},
        {"get_upload_queue_items",
         {{"pendingOffset", OptUnsigned}, {"failedOffset", OptUnsigned}},
         get_upload_queue_items},
        {"retry_single_upload", {{"itemId", String}}, retry_single_upload},
        {"remove_queue_item", {{"itemId", String}}, remove_queue_item},
        {"get_provider_logs", {{"provider", String}, {"maxLines", OptUnsigned}}, get_provider_logs},
        {"scan_historical_sessions", {{"providerId", String}}, scan_historical_sessions},
        {"sync_historical_sessions", {{"providerId", String}}, sync_historical_sessions},
        {"get_session_sync_progress", {{"providerId", String}}, get_session_sync_progress},
        {"reset_session_sync_progress", {{"providerId", String}}, reset_session_sync_progress},
        {"execute_sql", {{"sql", String}, {"params", AnyList}}, execute_sql},
        {"get_store_notice", {}, get_store_notice},
        {"clear_all_sessions", {}, clear_all_sessions},
        {"get_session_content",
         {{"provider", String}, {"filePath", String}, {"sessionId", String}, {"encoding", OptString}},
         get_session_content},
        {"get_session_content_preview", {{"provider", String}, {"filePath", String}, {"sessionId", String}},
         get_session_content_preview},
        {"get_all_projects", {}, get_all_projects},
        {"get_project_by_id", {{"projectId", String}}, get_project_by_id},
        {"open_folder_in_os", {{"path", String}}, open_folder_in_os},
        {"quick_rate_session", {{"sessionId", String}, {"rating", String}}, quick_rate_session},
        {"get_session_rating", {{"sessionId", String}}, get_session_rating},
        {"get_session_git_diff",
         {{"cwd", String},
          {"firstCommitHash", String},
          {"latestCommitHash", String},
          {"isActive", Bool},
          {"sessionStartTime", OptInteger},
          {"sessionEndTime", OptInteger},
          {"sessionId", OptString}},
         get_session_git_diff},
        {"scan_context_files", {{"cwd", String}}, scan_context_files},
        {"log_updater_event_command", {{"level", String}, {"message", String}, {"details", AnyOrNull}},
         log_updater_event_command},
        {"log_ai_failure_command", {{"message", String}, {"sessionId", OptString}}, log_ai_failure_command},
        // Whether recording is paused because writes fail (the window's banner).
        {"get_recording_status", {},
         [](const Args&, CommandContext&) -> Result<ojson> { return to_json(recording_pause().status()); }},
        };
        // The watcher commands come from the provider registry.
        auto watchers = watcher_command_entries();
        // The watcher commands go in just before this row. If no row had that name, find_if would
        // return the end and they would be appended instead.
        auto at = std::find_if(t.begin(), t.end(), [](const CommandEntry& e) { return e.name == "get_upload_queue_status"; });
        // Moves the entries out of the local list, which is not used again.
        t.insert(at, std::make_move_iterator(watchers.begin()), std::make_move_iterator(watchers.end()));
        return t;
    }();
    return table;
}

// The name comes from the caller and can be of any length. One of 5000 bytes is quoted by at most
// its first 200 bytes and its length.
std::string not_found_text(const std::string& name) { return "Command " + quoted_arg(name) + " not found"; }

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, AppHandle app) : state_(std::move(state)), app_(std::move(app)) {}

// Returns the first match in table order, so a second row with the same name would never be
// reached.
const CommandEntry* Dispatcher::find(const std::string& name) {
    // Exact, case-sensitive match over the whole name.
    for (const auto& e : command_table())
        if (name == e.name) return &e;
    return nullptr;
}

// Arguments are checked in table order and the first bad one ends the run before the body starts.
// Rejections, body errors and caught exceptions all pass through bounded_error, so an answer does
// not repeat a huge argument.
Result<ojson> Dispatcher::run(const CommandEntry& entry, const ojson& args) const {
    static const ojson empty = ojson::object();
    // Arguments that are not an object, such as null or an array, count as an empty object: a
    // command without arguments still runs, and for others check_arg sees each key as missing. The
    // empty object is static, so the reference stays valid.
    const ojson& a = args.is_object() ? args : empty;
    for (const auto& spec : entry.args)
        if (auto s = check_arg(entry.name, a, spec); !s) return bounded_error(std::move(s).take_error(), a);
    // Calling an empty std::function would throw, so an entry without a body gets its own error
    // here.
    if (!entry.body) return err(ErrorCode::Unavailable, "Command " + entry.name + " is not available yet");
    // The context holds its own reference to the state, which keeps it alive until the body
    // returns.
    CommandContext ctx{state_, app_};
    try {
        // Args only refers to the JSON object, so a body that starts longer work must copy the
        // values it needs.
        auto out = entry.body(Args(a), ctx);
        // An error quoting a huge argument would answer with all of it.
        if (!out) return bounded_error(std::move(out).take_error(), a);
        return out;
    } catch (const std::exception& e) {
        // A body must never take the process down; report it as its error.
        return bounded_error(err("Command " + entry.name + " failed: " + e.what()), a);
    }
}

// The return value says only whether the name is known. A command the runtime refused still gives
// true, because its reply has been called with the error.
bool Dispatcher::dispatch(const std::string& name, ojson args, Reply reply) const {
    const CommandEntry* entry = find(name);
    if (!entry) return false;
    // The reply is shared because two places may call it: the task, or the refusal path below
    // after the closure was handed to spawn. Only one of them does.
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    // The task captures a copy of the dispatcher, so it does not depend on this object living on.
    // The arguments are moved in, and the entry pointer stays valid because the table is static.
    // The reply then runs on the task's thread, possibly before dispatch has returned.
    auto spawned = state_->runtime->spawn([this_copy = *this, entry, args = std::move(args), shared_reply] {
        (*shared_reply)(this_copy.run(*entry, args));
    });
    // Refused (too many waiting, shutting down): answered at once, never lost.
    if (!spawned) (*shared_reply)(std::move(spawned).take_error());
    return true;
}

}  // namespace korvel::commands
