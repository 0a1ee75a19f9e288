#pragma once
// Recording one observed session file in the store.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/store.hpp"
#include "error.hpp"
#include "database/session_facts.hpp"

namespace korvel::providers::db_helpers {

// Inserts the session, or merges it into its row when already known, then
// links it to the project of its working directory.
Status insert_session_immediately(database::Store& store, const std::string& provider, const std::string& project_name,
                                  const std::string& session_id, const std::filesystem::path& file_path,
                                  std::uint64_t file_size, const std::optional<std::string>& file_hash,
                                  const FactsReader& read);

// One observed session file, as a watcher or the history scan saw it.
struct ObservedSession {
    std::string provider, project_name, session_id;
    std::filesystem::path file_path;
    std::uint64_t file_size = 0;
    std::optional<std::string> file_hash;
    // Read from history (a scan, or catch-up at start) rather than seen live:
    // its commits come from the repository's past, not from today's HEAD.
    bool from_history = false;
    // Taken from the file by the pass that found it (the history scan):
    // used while the file's size and modification time are still those.
    std::optional<HandedFacts> facts = std::nullopt;
    // `session_id` is already the one its file is recorded under, if any
    // (take_recorded_ids below): not looked up again.
    bool id_checked = false;
};

// For a whole provider's sessions at once (one read of its rows): each file
// a row of the provider already holds takes that row's session id, as
// record_sessions would give it.
Status take_recorded_ids(database::Store& store, const std::string& provider, std::vector<ObservedSession>& sessions);

// Records many sessions with the same effect as one insert_session_immediately
// each: each session's failure is its own (the others are still recorded).
// A file read whole without one of its provider's records (`no_session`) is
// not written: its status is a success, and the provider's log says so once
// per file and size.
// Returns one status per session, in order. `read` gives each file's facts
// (the providers' reader, which knows each provider's files).
std::vector<Status> record_sessions(database::Store& store, const std::vector<ObservedSession>& sessions,
                                    const FactsReader& read);

// The files of a provider's rows that were recorded with a modification
// time, as record_sessions would find them unchanged.
Result<RecordedFiles> recorded_files(database::Store& store, const std::string& provider);

// Where a recording takes each file's facts when none were handed over with
// it (or they no longer hold). Nothing: the session is not written by this
// recording (it is being read elsewhere, or the host is stopping) and its
// status is a success.
// A file a row already holds is recorded under that row's session id, not
// the one given (one row per file); `recorded_as`, when given, receives the
// id each session is recorded under, empty for a file that holds no session.
using FactsSource = std::function<std::optional<SessionFileFacts>(const ObservedSession&)>;
std::vector<Status> record_sessions(database::Store& store, const std::vector<ObservedSession>& sessions,
                                    const FactsSource& facts, std::vector<std::string>* recorded_as = nullptr);

// Logs a session the handler could not record: "Database handler error:
// <error>", an ERROR. While the store is closed (kNoConnection) every change
// would say the same: said once per run, with what follows from it. A write
// failing by the disk or a held store (is_write_failure) is logged once per
// cause: the same failure of further writes is counted, and the count is
// logged when a write works again (writes_work_again) or another cause
// follows.
void log_handler_error(const std::string& provider, const Error& error);
void log_handler_error(const std::string& provider, const std::string& error);
// A store write went through: ends a run of failures of one cause.
void writes_work_again();

}  // namespace korvel::providers::db_helpers
