/*
 * Brings a provider's existing sessions into the database and then into the upload queue, in two
 * steps that meet in a shared progress store. scan() reads the provider's directory through
 * scan_all_sessions(), drops sessions of projects that are not selected, records the rest and
 * leaves the resulting list in the store. sync() queues that list and never looks at the disk, so
 * a scan must have completed before it. One mutex guards the progress records, and an exception
 * while one is copied or changed closes the store to later calls. A stop request seen while files
 * are read or sessions recorded ends the scan as Unavailable.
 */
#include "providers/history_import.hpp"
#include "providers/missed_changes.hpp"

#include <nlohmann/json.hpp>

#include <unordered_set>
#include <utility>

#include "database/recording.hpp"
#include "database/scanned_files.hpp"
#include "logging.hpp"
#include "providers/common.hpp"
#include "providers/homes.hpp"
#include "providers/registry.hpp"
#include "providers/session_file_facts.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "upload_queue/queue.hpp"
#include "upload_queue/queue_manager.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::history_import {
namespace {

// Returned for a stop during the reading of files and for one during recording, so a caller sees
// one text for both.
constexpr const char* kScanStopped = "History scan stopped: the program is closing";

void log_line(const std::string& provider, const char* level, const std::string& message) {
    logging::log_or_report(provider, level, message);
}

// The separator goes before each item but the first: {"a", "b"} gives "a, b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

// The key a session is selected by: the project's hash where the settings
// hold those, else its name.
const std::string& selection_key(const ProviderEntry* provider, const SessionInfo& s) {
    // Both conditions must hold: a session without a hash is matched by its name even where the
    // settings hold hashes. The result refers into `s`, so it must be used before the session is
    // moved from.
    if (provider && provider->projects_are_paths && s.project_hash) return *s.project_hash;
    return s.project_name;
}

}  // namespace

// Hands out a copy made under the lock, so the caller can read it while other threads go on
// updating. An id without a record gives a default one and adds nothing to the map.
Result<SessionSyncProgress> SyncProgressStore::get(const std::string& provider_id) const {
    std::lock_guard lk(mu_);
    if (unusable_) return err("Failed to access sync progress");
    auto it = records_.find(provider_id);
    try {
        return it == records_.end() ? SessionSyncProgress{} : it->second;
    } catch (...) {
        // The flag belongs to the whole store: after one throw, get, update and remove refuse for
        // all providers, not just for this one.
        unusable_ = true;
        throw;
    }
}

// Makes the record when there is none, then runs `step` on it with the lock held. Fields set in
// one step therefore appear together to get(), and a slow step keeps the store's other callers
// waiting.
Status SyncProgressStore::update(const std::string& provider_id, const ProgressStep& step) {
    std::lock_guard lk(mu_);
    if (unusable_) return err("Failed to access sync progress");
    try {
        step(records_[provider_id]);
    } catch (...) {
        // A step that threw may have set some fields and not others; closing the store keeps such
        // a half-changed record from being read.
        unusable_ = true;
        throw;
    }
    return {};
}

Status SyncProgressStore::remove(const std::string& provider_id) {
    std::lock_guard lk(mu_);
    if (unusable_) return err("Failed to reset sync progress");
    // Erasing an unknown id does nothing and still succeeds. After a removal get() gives a default
    // record, so sync() ends with NotFound until a scan has filled the list again.
    records_.erase(provider_id);
    return {};
}

// `recorded` and `scanned` may be null; they only reach the provider's scan through the log
// object, along with the stop token.
Result<std::vector<SessionInfo>> scan_all_sessions(const std::string& provider_id, const std::string& base_path,
                                                   const db_helpers::RecordedFiles* recorded, std::stop_token stop,
                                                   const db_helpers::ScannedFiles* scanned) {
    fs::path base = config::expand_tilde(base_path);
    // Tested before the provider is looked up: a missing directory is an empty history, not an
    // error, even for an id that find_provider() does not know.
    if (!path_exists(base)) return std::vector<SessionInfo>{};
    const ProviderEntry* p = find_provider(provider_id);
    if (!p) return err(ErrorCode::InvalidInput, "Unsupported provider: " + provider_id);
    if (!p->history_scan)
        return err(ErrorCode::Unavailable, "History scan is not available yet for provider: " + provider_id);
    session_scanner::ScanLog log(provider_id, recorded, stop, scanned);
    auto out = p->history_scan(base, log);
    // A scan cut short found only part of the history: none of it is given.
    if (stop.stop_requested()) return err(ErrorCode::Unavailable, lines::kStoppedText);
    return out;
}

std::string nothing_imported_text(const database::Store& store) {
    auto notice = store.notice();
    // value() throws on JSON that is not an object, so the type is tested first. An object without
    // "kind" reads as "" and falls through to the closing cause.
    if (notice.is_object() && notice.value("kind", "") == "newer")
        return "Nothing was imported: the session database was written by a newer version of Korvel Desktop";
    std::string cause = store.closed_cause();
    return "Nothing was imported: the session database could not be opened" + (cause.empty() ? "" : " (" + cause + ")");
}

// On success the returned list is the one left in `progress` for sync(). Each early return below
// clears is_scanning first, through `refused` or in its own update.
Result<std::vector<SessionInfo>> scan(const std::string& p, database::Store& store, SyncProgressStore& progress,
                                      std::stop_token stop) {
    log_line(p, "INFO", "🔍 Starting historical session scan for " + p);
    ScanAllocation allocation;
    (void)progress.update(p, [&](SessionSyncProgress& r) {
        r.is_scanning = true;
        r.current_provider = p;
        // Emptied at the start, so a scan that is refused or stopped leaves no list of a previous
        // scan for sync() to queue.
        r.errors.clear();
        r.sessions_found.clear();
    });
    // A refused scan is over too: the flag must not stay set until the next one.
    auto refused = [&] {
        (void)progress.update(p, [](SessionSyncProgress& r) { r.is_scanning = false; });
    };

    auto cfg = config::load_provider_config(p);
    if (!cfg) {
        refused();
        return err(cfg.code(), "Failed to load provider config: " + cfg.error());
    }
    if (!cfg->enabled) {
        std::string message = "Provider '" + p + "' is not enabled";
        log_line(p, "WARN", "⚠ " + message);
        refused();
        return err(ErrorCode::InvalidInput, message);
    }
    // Nothing found could be recorded: said now, not as a count of
    // sessions that went nowhere.
    if (!store.is_open()) {
        std::string message = nothing_imported_text(store);
        log_line(p, "WARN", "⚠ " + message);
        refused();
        return err(ErrorCode::Unavailable, message);
    }
    log_line(p, "INFO", "📂 Scanning directory: " + cfg->homeDirectory);

    // Files recorded as they are now are not read for recording's facts.
    auto recorded = db_helpers::recorded_files(store, p);
    // Files that kept their stamp since the last scan are not opened at all.
    auto last_scan = db_helpers::scanned_files(store, p);
    // Either lookup may have yielded nothing; the scan then runs with a null pointer in its place
    // instead of failing.
    auto scanned = scan_all_sessions(p, cfg->homeDirectory, recorded ? &*recorded : nullptr, stop,
                                     last_scan ? &*last_scan : nullptr);
    // Tested before the general failure, so that closing the program does not show up among the
    // record's errors.
    if (!scanned && stop.stop_requested()) {
        log_line(p, "INFO", "⏹ Historical session scan stopped: the program is closing");
        refused();
        return err(ErrorCode::Unavailable, kScanStopped);
    }
    if (!scanned) {
        log_line(p, "WARN", "✗ Failed to scan sessions: " + scanned.error());
        (void)progress.update(p, [&](SessionSyncProgress& r) {
            // The error and the cleared flag go in one step: a reader that sees the scan ended
            // also sees why.
            r.errors.push_back(scanned.error());
            r.is_scanning = false;
        });
        return std::move(scanned).take_error();
    }
    std::vector<SessionInfo> sessions = std::move(*scanned);
    log_line(p, "INFO", "📊 Found " + std::to_string(sessions.size()) + " total sessions before filtering");
    // What this scan read anew, and the rows of files it no longer found,
    // for the scan's own rows once the sessions are recorded.
    std::vector<std::pair<std::string, db_helpers::ScannedFile>> read_anew;
    std::vector<std::string> gone;
    // Done over the unfiltered list. After the filter, files of unselected projects would look as
    // if they had vanished, and what was just read from them would not be kept.
    if (last_scan) {
        std::unordered_set<std::string> found;
        for (auto& s : sessions) {
            // Noted before the UTF-8 test: a path that cannot be kept as a row still counts as
            // found, so it never lands in `gone`.
            found.insert(s.file_path.native());
            if (s.scanned && is_valid_utf8(s.file_path.native()))
                read_anew.emplace_back(s.file_path.native(), std::move(*std::exchange(s.scanned, std::nullopt)));
        }
        // With rows for a and b from the last scan and files b and c found now, only a is gone.
        for (const auto& [path, row] : *last_scan)
            if (!found.contains(path)) gone.push_back(path);
    }

    const ProviderEntry* entry = find_provider(p);
    ProjectFilter filter(*cfg);
    if (filter.all()) {
        log_line(p, "INFO", "📋 Using ALL project selection - no filtering");
    } else {
        log_line(p, "INFO", "📋 Filtering to " + std::to_string(filter.selected().size()) +
                                " selected projects: " + joined(filter.selected()));
        std::vector<SessionInfo> kept;
        for (auto& s : sessions) {
            if (filter.allows(selection_key(entry, s))) {
                kept.push_back(std::move(s));
                continue;
            }
            log_line(p, "DEBUG", "  Skipping session " + s.session_id + " (project '" + s.project_name +
                                     "' not in selected projects)");
        }
        sessions = std::move(kept);
        log_line(p, "INFO", "📊 Filtered to " + std::to_string(sessions.size()) + " sessions");
    }
    log_line(p, "INFO", "✓ Scan complete: found " + std::to_string(sessions.size()) + " sessions");

    // One entry for each session, in the same order: below, results[i] and recorded_as[i] are
    // taken to belong to sessions[i]. Dropping or reordering entries here would give sessions the
    // ids of others.
    std::vector<db_helpers::ObservedSession> batch;
    batch.reserve(sessions.size());
    for (auto& s : sessions)
        batch.push_back({p, s.project_name, s.session_id, s.file_path, s.file_size, std::nullopt, true,
                         std::exchange(s.file_facts, std::nullopt)});
    // Its files' ids looked up at once, not chunk by chunk.
    (void)db_helpers::take_recorded_ids(store, p, batch);
    // A file whose facts the scan did not hand over is read here, and not
    // at all once the program is closing: its session is then not written.
    db_helpers::FactsSource facts = [&stop](const db_helpers::ObservedSession& o) -> std::optional<db_helpers::SessionFileFacts> {
        if (stop.stop_requested()) return std::nullopt;
        db_helpers::FactsLimits limits;
        limits.stop = [&stop] { return stop.stop_requested(); };
        auto f = db_helpers::read_session_file_facts(o.provider, o.file_path, limits);
        // Only facts cut short by the stop are thrown away. A reading left unfinished for another
        // reason is passed on as it is, with its flag set.
        if (f.unfinished && stop.stop_requested()) return std::nullopt;
        return f;
    };
    std::vector<std::string> recorded_as;
    auto results = db_helpers::record_sessions(store, batch, facts, &recorded_as);
    // Leaves before keep_scanned_files(), so files whose sessions may not have been written are
    // not remembered as scanned.
    if (stop.stop_requested()) {
        // The sessions written are whole; the rest are found by the next scan.
        log_line(p, "INFO", "⏹ Historical session scan stopped while recording: the program is closing");
        refused();
        return err(ErrorCode::Unavailable, kScanStopped);
    }
    std::size_t inserted = 0, failed = 0;
    for (const auto& r : results) failed += r ? 0 : 1;
    // The first test covers an empty scan, where 0 failures equal 0 results: that is a success,
    // and results.front() would not exist. With 3 of 3 failed the scan is refused; with 2 of 3 it
    // goes on and warns for each.
    if (failed != 0 && failed == results.size()) {
        std::string message = "Nothing was imported: " + results.front().error();
        log_line(p, "WARN", "⚠ " + message);
        refused();
        return err(results.front().code(), message);
    }
    // Comes after the recording and its refusals, so a scan that recorded nothing does not change
    // what the next one relies on. A failure here costs only time, hence a warning.
    if (auto remembered = db_helpers::keep_scanned_files(store, p, read_anew, gone); !remembered)
        log_line(p, "WARN", "⚠ Failed to keep what the scan read (the next scan reads the files again): " + remembered.error());
    // Builds the final list from three outcomes: a failed session stays under the id the scan gave
    // it, one with an empty recorded id is dropped, and a recorded one takes the id of its row. Of
    // four sessions with one failed, one empty and two recorded, three remain and `inserted` is 2.
    std::vector<SessionInfo> kept;
    kept.reserve(sessions.size());
    for (std::size_t i = 0; i < results.size() && i < sessions.size(); ++i) {
        if (!results[i]) {
            log_line(p, "WARN", "⚠ Failed to insert session " + sessions[i].session_id + ": " + results[i].error());
            kept.push_back(std::move(sessions[i]));
            continue;
        }
        // A file that holds no session is none; one its row holds under
        // another id is that session.
        if (recorded_as[i].empty()) continue;
        ++inserted;
        sessions[i].session_id = std::move(recorded_as[i]);
        kept.push_back(std::move(sessions[i]));
    }
    sessions = std::move(kept);
    log_line(p, "INFO", "✓ Inserted " + std::to_string(inserted) + " sessions into database");
    // A row whose file left the followed projects is not among what the
    // scan read: the catch-up follows it, as it does for a watcher.
    missed_changes::imported(p);

    (void)progress.update(p, [&](SessionSyncProgress& r) {
        r.is_scanning = false;
        r.total_sessions = sessions.size();
        // A copy, since the same list is also returned; this one is what sync() queues later.
        r.sessions_found = sessions;
    });
    return sessions;
}

// Returns success once the queueing loop has run, even if sessions failed in it: those are found
// in the record's `errors`. The uploads themselves come after the return.
Status sync(const std::string& p, upload_queue::UploadQueue& queue, SyncProgressStore& progress) {
    log_line(p, "INFO", "📤 Starting historical session sync for " + p);
    auto cfg = config::load_provider_config(p);
    if (!cfg) return err(cfg.code(), "Failed to load provider config: " + cfg.error());
    if (cfg->syncMode != "Transcript and Metrics") {
        std::string message = "Sync mode is set to '" + cfg->syncMode +
                              "'. Please change it to 'Transcript and Metrics' in provider settings to enable "
                              "synchronization.";
        log_line(p, "WARN", "⚠ " + message);
        return err(ErrorCode::InvalidInput, message);
    }
    // Not having the account settings does not end the sync: the sessions are still queued, and
    // the queue keeps the configuration it had.
    if (auto account = config::load_config()) {
        queue.set_config(std::move(account).value());
        log_line(p, "INFO", "✓ Upload queue configured");
    } else {
        log_line(p, "WARN", "⚠ Failed to load config for upload queue");
    }

    (void)progress.update(p, [](SessionSyncProgress& r) {
        r.is_syncing = true;
        r.is_complete = false;
        r.synced_sessions = 0;
        r.errors.clear();
    });
    // Every way out clears the flag; the end step below does it itself.
    struct SyncingFlag {
        const std::string& provider;
        SyncProgressStore& progress;
        bool ended = false;
        // Runs on the early returns below and when an exception passes through, so the record does
        // not stay marked as syncing.
        ~SyncingFlag() {
            if (!ended) (void)progress.update(provider, [](SessionSyncProgress& r) { r.is_syncing = false; });
        }
    } flag{p, progress};

    auto record = progress.get(p);
    if (!record) return std::move(record).take_error();
    // Taken from this call's own copy of the record: a scan started meanwhile empties the stored
    // list, not this one.
    const std::vector<SessionInfo> sessions = std::move(record->sessions_found);
    if (sessions.empty()) {
        std::string message = "No sessions found to sync. Run scan first.";
        log_line(p, "WARN", "⚠ " + message);
        return err(ErrorCode::NotFound, message);
    }
    const std::size_t n = sessions.size();
    log_line(p, "INFO", "📋 Queueing " + std::to_string(n) + " sessions for upload");
    std::size_t queued = 0, errors = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = sessions[i];
        (void)progress.update(p, [&](SessionSyncProgress& r) { r.current_project = s.project_name; });
        log_line(p, "INFO", "  [" + std::to_string(i + 1) + "/" + std::to_string(n) + "] Queueing session " +
                                s.session_id + " (project: " + s.project_name +
                                ", cwd: " + (s.cwd ? "Some(" + logging::quoted(*s.cwd) + ")" : std::string("None")) +
                                ")");
        auto added = upload_queue::queue_manager::add_historical_session(queue, s);
        // One failure does not end the loop. With 5 sessions and 2 failures the closing line reads
        // "3/5 sessions (2 errors)".
        if (added) {
            ++queued;
            continue;
        }
        std::string message = "Failed to queue " + s.file_name + ": " + added.error();
        log_line(p, "ERROR", "✗ " + message);
        (void)progress.update(p, [&](SessionSyncProgress& r) { r.errors.push_back(message); });
        ++errors;
    }
    log_line(p, "INFO", "✓ Queued " + std::to_string(queued) + "/" + std::to_string(n) + " sessions (" +
                            std::to_string(errors) + " errors)");
    auto status = upload_queue::queue_manager::get_status(queue);
    // Set before the last update, which clears is_syncing in the same step that sets is_uploading;
    // a reader sees no moment between the two phases, and the destructor has nothing left to do.
    flag.ended = true;
    (void)progress.update(p, [&](SessionSyncProgress& r) {
        r.is_syncing = false;
        r.is_complete = false;
        r.is_uploading = true;
        // The pending count as read after the loop; sessions already being processed are logged
        // below but not included.
        r.initial_queue_size = status.pending;
    });
    log_line(p, "INFO", "📊 Upload queue status: " + std::to_string(status.pending) + " pending, " +
                            std::to_string(status.processing) + " processing");
    return {};
}

}  // namespace korvel::providers::history_import
